#include "TStringList.h"
#include "TextEncoding.h"

#include <QSignalSpy>
#include <QTest>
#include <stdexcept>

class TestPlatform : public QObject {
    Q_OBJECT

private slots:
    void setTextSplitsLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("textBack");
        QTest::newRow("empty") << "" << QStringList{} << "";
        QTest::newRow("one line, no break") << "a" << QStringList{"a"} << "a\n";
        QTest::newRow("final break starts no line") << "a\nb\n"
                                                    << QStringList{"a", "b"} << "a\nb\n";
        QTest::newRow("crlf and cr") << "a\r\nb\rc" << QStringList{"a", "b", "c"} << "a\nb\nc\n";
        QTest::newRow("empty lines kept") << "a\n\n b \n"
                                          << QStringList{"a", "", " b "} << "a\n\n b \n";
        QTest::newRow("lone break") << "\n" << QStringList{""} << "\n";
    }
    void setTextSplitsLines() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QFETCH(QString, textBack);
        TStringList list;
        list.SetText(text);
        QCOMPARE(list.Lines(), lines);
        QCOMPARE(list.Text(), textBack);
    }

    void everyChangeIsAnnounced() {
        TStringList list;
        QSignalSpy changed(&list, &TStringList::Changed);
        list.Add(QStringLiteral("one"));
        list.SetText(QStringLiteral("a\nb"));
        list.Clear();
        QCOMPARE(changed.count(), 3);
        list.Clear(); // already empty: nothing changes
        QCOMPARE(changed.count(), 3);
    }

    void updateBracketAnnouncesOnceAtItsClose() {
        TStringList list;
        QSignalSpy changed(&list, &TStringList::Changed);
        list.BeginUpdate();
        list.BeginUpdate();
        list.Add(QStringLiteral("a"));
        list.Add(QStringLiteral("b"));
        list.EndUpdate();
        QCOMPARE(changed.count(), 0);
        list.Add(QStringLiteral("c"));
        list.EndUpdate();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(list.Count(), 3);

        list.BeginUpdate();
        list.EndUpdate();
        QCOMPARE(changed.count(), 1); // nothing changed inside
        list.EndUpdate();             // unbalanced close is ignored
        list.Add(QStringLiteral("d"));
        QCOMPARE(changed.count(), 2);
    }
    void updateBracketClosesWhenWorkThrows() {
        TStringList list;
        QSignalSpy changed(&list, &TStringList::Changed);
        try {
            const TUpdateBracket bracket(list);
            list.Add(QStringLiteral("a"));
            throw std::runtime_error("stop");
        } catch (const std::runtime_error &) {
        }
        QVERIFY(!list.Updating());
        QCOMPARE(changed.count(), 1);
    }

    void lenientUtf8Decoding_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        const QString r(QChar(0xFFFD));
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("ascii") << QByteArray("Adobe <b>x</b>") << "Adobe <b>x</b>";
        QTest::newRow("two bytes") << QByteArray("caf\xC3\xA9") << QString::fromUtf8("café");
        QTest::newRow("three bytes") << QByteArray("\xE2\x82\xAC") << QString::fromUtf8("€");
        QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x98\x80") << QString::fromUtf8("😀");
        QTest::newRow("continuation byte alone") << QByteArray("a\x80z") << "a" + r + "z";
        QTest::newRow("FE and FF") << QByteArray("\xFE\xFF") << r + r;
        QTest::newRow("lead byte at end") << QByteArray("a\xC3") << "a" + r;
        QTest::newRow("cut short by the end") << QByteArray("\xE2\x82") << r + r;
        QTest::newRow("latin-1 letter before ascii")
            << QByteArray("caf\xE9s") << "caf" + r + "s"; // too few bytes left after E9
        QTest::newRow("broken by ascii") << QByteArray("a\xE9"
                                                       "bc")
                                         << "a" + r + "bc";
        QTest::newRow("broken after a good byte") << QByteArray("\xE2\x82"
                                                                "A")
                                                  << r + "A";
        QTest::newRow("overlong zero") << QByteArray("\xC0\x80", 2) << QString(QChar(0));
        QTest::newRow("overlong slash") << QByteArray("\xE0\x80\xAF") << "/";
        QTest::newRow("encoded surrogate")
            << QByteArray("\xED\xA0\x80") << QString(QChar(char16_t(0xD800)));
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << r;
        QTest::newRow("five bytes") << QByteArray("\xF8\x88\x80\x80\x80") << r;
        QTest::newRow("six bytes spelling zero")
            << QByteArray("\xFC\x80\x80\x80\x80\x80") << QString(QChar(0));
        QTest::newRow("cp1252 mojibake")
            << QByteArray("Caf\xC3\x83\xC2\xA9") << QString::fromUtf8("CafÃ©");
    }
    void lenientUtf8Decoding() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(DecodeUtf8Lenient(bytes), text);
    }

    void strictUtf8Check_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("abc") << true;
        QTest::newRow("all lengths") << QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") << true;
        QTest::newRow("latin-1") << QByteArray("caf\xE9") << false;
        QTest::newRow("overlong") << QByteArray("\xC0\xAF") << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("cut short") << QByteArray("\xE2\x82") << false;
    }
    void strictUtf8Check() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(IsValidUtf8(bytes), valid);
    }

    void codePageConversion_data() {
        QTest::addColumn<QString>("codePage");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("utf-8") << "UTF-8" << QString::fromUtf8("ä€日")
                               << QByteArray("\xC3\xA4\xE2\x82\xAC\xE6\x97\xA5");
        QTest::newRow("1252 letters")
            << "windows-1252" << QString::fromUtf8("ä€") << QByteArray("\xE4\x80");
        QTest::newRow("1252 lacks CJK")
            << "windows-1252" << QString::fromUtf8("a日b") << QByteArray("a?b");
        QTest::newRow("unknown name")
            << "no-such-page" << QString::fromUtf8("ä") << QByteArray("\xC3\xA4");
    }
    void codePageConversion() {
        QFETCH(QString, codePage);
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(ToCodePageBytes(text, codePage), bytes);
        if (!bytes.contains('?'))
            QCOMPARE(FromCodePageBytes(bytes, codePage), text);
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
