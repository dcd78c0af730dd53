/*
 * Checks the JSON parser and the value tree it returns, through both the byte entry point and the
 * QString one. The table-driven tests parse a text and compare the tree's ToString with the
 * expected compact form, an empty form meaning that parsing must yield no value. Other tests look
 * into the tree for node kinds, member lookup and size estimates, or bound the nesting depth. The
 * tests share no state, so they can run singly and in any order.
 */
#include "JsonParser.h"
#include "TJSONValue.h"

#include <QTest>
#include <array>
#include <limits>

// Qt Test runs each private slot as a test; a slot with the suffix _data instead fills the table
// for the slot it is named after, which then runs once per row.
class TestJson : public QObject {
    Q_OBJECT

private slots:
    void parse_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("compact"); // ToString of the result; empty when nothing parses

        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("blanks only") << QByteArray(" \r\n\t ") << "";
        QTest::newRow("array") << QByteArray("[1,\"a\",true,false,null]")
                               << "[1,\"a\",true,false,null]";
        QTest::newRow("white space around") << QByteArray(" \t\r\n[ 1 , 2 ]\r\n \t") << "[1,2]";
        // The mark is skipped only as the very first bytes and only once; after a blank or a first
        // mark it counts as content, and the parse fails.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{}") << "{}";
        QTest::newRow("mark after blank") << QByteArray(" \xEF\xBB\xBF{}") << "";
        QTest::newRow("second mark") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF{}") << "";
        QTest::newRow("trailing garbage") << QByteArray("[1] x") << "";
        QTest::newRow("second value") << QByteArray("[1][2]") << "";
        // The explicit length 4 keeps the zero byte in the array; without it the constructor would
        // stop at the terminator and the row would test plain [1].
        QTest::newRow("trailing zero byte") << QByteArray("[1]\0", 4) << "";
        // Only space, tab, CR and LF count as white space, so U+00A0 and form feed are refused
        // even outside the value.
        QTest::newRow("no-break space after") << QByteArray("[1]\xC2\xA0") << "";
        QTest::newRow("form feed around") << QByteArray("\f[1]") << "";
        QTest::newRow("cut short") << QByteArray("[{\"a\":1}") << "";
        QTest::newRow("trailing comma") << QByteArray("[1,]") << "";
        QTest::newRow("leading zero") << QByteArray("[01]") << "";
        QTest::newRow("single quotes") << QByteArray("['a']") << "";
        QTest::newRow("bare word") << QByteArray("nul") << "";
        QTest::newRow("scalar root") << QByteArray("\"text\"") << "\"text\"";
        // Numbers keep their spelling: 1.0 does not shrink to 1, and the 30-digit integer loses no
        // precision.
        QTest::newRow("number literals kept")
            << QByteArray("[1.0,1E5,-0,1e-7,123456789012345678901234567890]")
            << "[1.0,1E5,-0,1e-7,123456789012345678901234567890]";
        QTest::newRow("duplicate members kept")
            << QByteArray("{\"a\":1,\"a\":2}") << "{\"a\":1,\"a\":2}";
        QTest::newRow("escapes resolved")
            << QByteArray("[\"\\u00e9\\u20ac\", \"\\ud83d\\ude00\", \"a\\/b\\tc\"]")
            << QString::fromUtf8("[\"é€\",\"😀\",\"a/b\tc\"]");
        // The decoded value is a"b\c. ToString puts a backslash before the quote but writes the
        // inner backslash as it is, just as the tab in the row on escapes comes out raw.
        QTest::newRow("only inner quotes escaped")
            << QByteArray("{\"k\":\"a\\\"b\\\\c\"}") << "{\"k\":\"a\\\"b\\c\"}";
        QTest::newRow("utf-8 letters")
            << QByteArray("[\"äöü € 日本\"]") << QString::fromUtf8("[\"äöü € 日本\"]");
        QTest::newRow("lone high surrogate") << QByteArray("[\"\\ud800\"]") << "";
        QTest::newRow("lone low surrogate") << QByteArray("[\"\\udc00x\"]") << "";
        QTest::newRow("lone low surrogate as name") << QByteArray("{\"\\udc00\":1}") << "";
        QTest::newRow("raw control character") << QByteArray("[\"a\nb\"]") << "";
        QTest::newRow("invalid utf-8") << QByteArray("[\"caf\xE9\"]") << "";
        // The length 7 counts [ " a NUL b " ] and is needed because the text has a zero in its
        // middle.
        QTest::newRow("escaped zero")
            << QByteArray("[\"a\\u0000b\"]") << QString::fromUtf16(u"[\"a\0b\"]", 7);
    }
    void parse() {
        QFETCH(QByteArray, text);
        QFETCH(QString, compact);
        const auto value = ParseJsonValue(text);
        // A failed parse maps to a null QString, which compares equal to the empty string in the
        // table.
        QCOMPARE(value ? value->ToString() : QString(), compact);
    }

    void parseText() {
        // A text takes the same road as its UTF-8 bytes.
        const auto value = ParseJsonText(QString::fromUtf8("\xEF\xBB\xBF {\"ä\":[\"€\", 1.0]}\n"));
        QVERIFY(value);
        QCOMPARE(value->ToString(), QString::fromUtf8("{\"ä\":[\"€\",1.0]}"));
        QVERIFY(!ParseJsonText(QStringLiteral("[1] x")));
        QVERIFY(!ParseJsonText(QString()));
    }

    void parseTextKeepsTheCallersText() {
        // Strings are decoded in place, in the tree's own copy of the text.
        const QString text = QStringLiteral("{\"a\\u00e9\":\"x\\ny\"}");
        const QString before = text;
        TJSONValuePtr value = ParseJsonText(text);
        QCOMPARE(text, before);
        const TJSONValuePtr moved = std::move(value);
        QVERIFY(!value);
        QCOMPARE(moved->ToString(), QString::fromUtf8("{\"aé\":\"x\ny\"}"));
    }

    void loneSurrogatesInText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("compact");
        const QChar high(0xD83D), low(0xDE00);
        QTest::newRow("lone high")
            << QStringLiteral("[\"a") + high + QStringLiteral("b\"]") << "[\"a?b\"]";
        QTest::newRow("lone low at the end")
            << QStringLiteral("[\"a") + low + QStringLiteral("\"]") << "[\"a?\"]";
        QTest::newRow("pair kept") << QStringLiteral("[\"") + high + low + QStringLiteral("\"]")
                                   << QStringLiteral("[\"") + high + low + QStringLiteral("\"]");
        // A pair whose halves stand 63 and 64 code units into the text stays whole.
        const QString pad(61, QLatin1Char('x'));
        // The opening [" takes two units and the padding 61, so the high half has index 63 and the
        // low half 64, on either side of a multiple of 64.
        QTest::newRow("pair at 63 and 64")
            << QStringLiteral("[\"") + pad + high + low + QStringLiteral("\"]")
            << QStringLiteral("[\"") + pad + high + low + QStringLiteral("\"]");
        QTest::newRow("outside a string") << QString::fromUtf16(u"[1]") + high << "";
        QTest::newRow("escaped lone low") << QStringLiteral("[\"\\udc00\"]") << "";
    }
    void loneSurrogatesInText() {
        QFETCH(QString, text);
        QFETCH(QString, compact);
        const auto value = ParseJsonText(text);
        QCOMPARE(value ? value->ToString() : QString(), compact);
    }

    void nestingIsBounded() {
        // Depth 3 gives [[[]]], so the outermost array counts as level one and exactly
        // MaxJsonDepth levels are accepted.
        const auto nested = [](int depth) {
            return QByteArray(depth, '[') + QByteArray(depth, ']');
        };
        QVERIFY(ParseJsonValue(nested(MaxJsonDepth)));
        QVERIFY(!ParseJsonValue(nested(MaxJsonDepth + 1)));
        // Far beyond the limit the parser must still return normally, which unbounded recursion
        // could fail to do by exhausting the stack.
        QVERIFY(!ParseJsonValue(nested(200000)));
    }

    void kindsAndLookup() {
        const auto root = ParseJsonValue("{\"Name\":\"A\",\"name\":\"b\",\"Name\":\"C\",\"n\":1.50,"
                                         "\"t\":true,\"f\":false,\"z\":null,\"o\":{},\"l\":[]}");
        // The pointer only borrows from root, which must stay alive for all the lookups below.
        const auto *object = dynamic_cast<const TJSONObject *>(root.get());
        QVERIFY(object);
        QCOMPARE(object->Count(), 9);
        QCOMPARE(object->Pairs(2).JsonString().Value(), QStringLiteral("Name"));
        QCOMPARE(object->GetValue(u"Name")->Value(), QStringLiteral("A")); // the first one counts
        QCOMPARE(object->GetValue(u"name")->Value(), QStringLiteral("b"));
        // Names match case-sensitively, and a missing name gives a null pointer.
        QVERIFY(!object->GetValue(u"NAME"));
        QVERIFY(dynamic_cast<const TJSONNumber *>(object->GetValue(u"n")));
        QCOMPARE(object->GetValue(u"n")->Value(), QStringLiteral("1.50"));
        QVERIFY(dynamic_cast<const TJSONTrue *>(object->GetValue(u"t")));
        QVERIFY(dynamic_cast<const TJSONFalse *>(object->GetValue(u"f")));
        QVERIFY(dynamic_cast<const TJSONNull *>(object->GetValue(u"z")));
        QCOMPARE(object->GetValue(u"z")->Value(), QStringLiteral("null"));
        QCOMPARE(object->GetValue(u"o")->Value(), QString());
        QCOMPARE(dynamic_cast<const TJSONArray *>(object->GetValue(u"l"))->Count(), 0);
    }

    void estimatedSize_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("size");
        QTest::newRow("empty object") << QByteArray("{}") << 2;
        QTest::newRow("empty array") << QByteArray("[]") << 2;
        QTest::newRow("one member") << QByteArray("{\"a\":1}") << 12;
        QTest::newRow("two numbers") << QByteArray("[1,2]") << 5;
        QTest::newRow("literals") << QByteArray("[null,true,false]") << 1 + 5 + 5 + 6;
        QTest::newRow("number as written") << QByteArray("[1.50]") << 6;
        QTest::newRow("string by code units") << QByteArray("\"a😀\"") << 6 * 3 + 2;
        // From the inside out: {} is 2, its array 4; with 8 for the name, 1 for the colon and the
        // outer braces, that makes 15.
        QTest::newRow("nested") << QByteArray("{\"a\":[{}]}") << 1 + (8 + (1 + 2 + 1) + 1) + 1;
    }
    void estimatedSize() {
        QFETCH(QByteArray, text);
        QFETCH(int, size);
        const auto value = ParseJsonValue(text);
        QVERIFY(value);
        QCOMPARE(value->EstimatedByteSize(), size);
    }

    void estimatedSizeIsClampedTo32Bits() {
        const QString big(50'000'000, QLatin1Char('x')); // 300 MB estimated per element
        TJSONString element(big);
        const std::array<TJSONValue *const, 8> elements{&element, &element, &element, &element,
                                                        &element, &element, &element, &element};
        // All eight entries point to the same element, so the large string exists once in memory
        // yet is counted eight times.
        const TJSONArray array(elements);
        // Each element counts 6 * 50,000,000 + 2 bytes, so the sum is about 2.4 billion, above the
        // 2,147,483,647 that qint32 can hold; the result must stop there and not wrap negative.
        QCOMPARE(array.EstimatedByteSize(), std::numeric_limits<qint32>::max());
    }
};

// Supplies main with a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
