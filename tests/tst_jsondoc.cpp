#include "JSONDoc.h"
#include "JSONTreeView.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidgetItemIterator>
#include <memory>

namespace {

// The node texts depth first, two blanks of indent per level.
QStringList NodeTexts(const TJSONTreeView &view) {
    QStringList texts;
    for (QTreeWidgetItemIterator it(const_cast<TJSONTreeView *>(&view)); *it; ++it) {
        int depth = 0;
        for (const QTreeWidgetItem *up = (*it)->parent(); up; up = up->parent())
            ++depth;
        texts << QString(depth * 2, QLatin1Char(' ')) + (*it)->text(0);
    }
    return texts;
}

} // namespace

class TestJsonDoc : public QObject {
    Q_OBJECT

private slots:
    void assigningTheText_data() {
        QTest::addColumn<QStringList>("texts"); // assigned one after the other
        QTest::addColumn<int>("events");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("same valid text twice") << QStringList{"[1]", "[1]"} << 1 << true << "[1]";
        QTest::newRow("same invalid text twice") << QStringList{"[1", "[1"} << 2 << false << "";
        QTest::newRow("blanks only") << QStringList{" \r\n\t "} << 1 << false << "";
        QTest::newRow("empty on an active document") << QStringList{"{}", ""} << 1 << false << "";
        QTest::newRow("empty on an empty document") << QStringList{""} << 0 << false << "";
        QTest::newRow("trailing line break")
            << QStringList{"{\"a\":1}\n"} << 1 << true << "{\"a\":1}\n";
        QTest::newRow("no-break spaces between tokens")
            << QStringList{QString::fromUtf8("{\u00A0\"a\"\u00A0:\u2003[1,\u00A02]\u2028}")} << 1
            << true << QString::fromUtf8("{\u00A0\"a\"\u00A0:\u2003[1,\u00A02]\u2028}");
        QTest::newRow("second value") << QStringList{"[1] [2]"} << 1 << false << "";
    }
    void assigningTheText() {
        QFETCH(QStringList, texts);
        QFETCH(int, events);
        QFETCH(bool, active);
        QFETCH(QString, readBack);
        TJSONDocument document;
        QSignalSpy changed(&document, &TJSONDocument::OnChange);
        for (const QString &text : texts)
            document.SetJsonText(text);
        QCOMPARE(changed.count(), events);
        QCOMPARE(document.IsActive(), active);
        QCOMPARE(document.RootValue() != nullptr, active);
        QCOMPARE(document.JsonText(), readBack);
        if (!active)
            QCOMPARE(document.EstimatedByteSize(), 0);
        if (events > 0)
            QCOMPARE(changed.first().first().value<QObject *>(), &document);
    }

    void stringsReachTheValuesUnchanged() {
        TJSONDocument document;
        document.SetJsonText(QString::fromUtf8(
            "{ \"k\" : \"a \\\" b  c\\\\\" , \"u\":\"Grüße € 日本\",\"d\":1,\"d\":2 }"));
        QVERIFY(document.IsActive());
        const auto &object = dynamic_cast<const TJSONObject &>(*document.RootValue());
        QCOMPARE(object.GetValue(u"k")->Value(), QStringLiteral("a \" b  c\\"));
        QCOMPARE(object.GetValue(u"u")->Value(), QString::fromUtf8("Grüße € 日本"));
        QCOMPARE(object.Count(), 4);
        QCOMPARE(object.Pairs(3).JsonValue()->Value(), QStringLiteral("2"));
    }

    void stripNonJson_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stripped");
        QTest::newRow("between tokens") << " { \"a\" :\t[ 1 ,\r\n 2 ] } "
                                        << "{\"a\":[1,2]}";
        QTest::newRow("inside strings kept") << "[\" a  b \"]"
                                             << "[\" a  b \"]";
        QTest::newRow("escaped quote then blanks") << "[\"x\\\"  y\" , 1]"
                                                   << "[\"x\\\"  y\",1]";
        QTest::newRow("escaped backslash ends no escape") << "[\"x\\\\\" , \" y \"]"
                                                          << "[\"x\\\\\",\" y \"]";
        QTest::newRow("unicode separators")
            << QString::fromUtf8("[1,\u0085\u00A0\u1680\u2000\u2028\u2029\u3000 2]") << "[1,2]";
        QTest::newRow("other characters kept")
            << QString::fromUtf8("[\u200B1]") << QString::fromUtf8("[\u200B1]");
    }
    void stripNonJson() {
        QFETCH(QString, text);
        QFETCH(QString, stripped);
        QCOMPARE(TJSONDocument::StripNonJson(text), stripped);
    }

    void estimatedSizes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("size");
        QTest::newRow("empty object") << "{}" << 2;
        QTest::newRow("empty array") << "[]" << 2;
        QTest::newRow("one member") << "{\"a\":1}" << 12;
        QTest::newRow("two numbers") << "[1,2]" << 5;
    }
    void estimatedSizes() {
        QFETCH(QString, text);
        QFETCH(int, size);
        TJSONDocument document;
        document.SetJsonText(text);
        QCOMPARE(document.EstimatedByteSize(), size);
    }

    void nodeTexts_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("counts");
        QTest::addColumn<bool>("sizes");
        QTest::addColumn<QStringList>("nodes");
        QTest::newRow("empty object, counts") << "{}" << true << false << QStringList{"{} (0)"};
        QTest::newRow("empty object, sizes")
            << "{}" << false << true << QStringList{"{} (2 bytes)"};
        QTest::newRow("empty object, both")
            << "{}" << true << true << QStringList{"{} (0) (2 bytes)"};
        QTest::newRow("empty object, neither") << "{}" << false << false << QStringList{"{}"};
        QTest::newRow("members")
            << "{\"a\":1.0,\"b\":\"x\\\\y\",\"c\":[true,null],\"d\":{\"e\":1E5}}" << true << true
            << QStringList{"{} (4) (89 bytes)",        "  a : 1.0",    "  b : \"x\\y\"",
                           "  c :  [] (2) (20 bytes)", "    [0] true", "    [1] null",
                           "  d :  {} (1) (23 bytes)", "    e : 1E5"};
        QTest::newRow("nested arrays") << "[[1,[]],{}]" << true << false
                                       << QStringList{"[] (2)", "  [0]  [] (2)", "    [0] 1",
                                                      "    [1]  [] (0)", "  [1]  {} (0)"};
        QTest::newRow("names") << "{\"\":1,\"q\\\"t\":2,\"a\":3,\"a\":4}" << false << false
                               << QStringList{"{}", "   : 1", "  q\\\"t : 2", "  a : 3", "  a : 4"};
        QTest::newRow("simple root") << "true" << true << true << QStringList{"true"};
        QTest::newRow("string root") << "\"a\\\"b\"" << true << true << QStringList{"\"a\\\"b\""};
    }
    void nodeTexts() {
        QFETCH(QString, json);
        QFETCH(bool, counts);
        QFETCH(bool, sizes);
        QFETCH(QStringList, nodes);
        TJSONDocument document;
        document.SetJsonText(json);
        QVERIFY(document.IsActive());
        TJSONTreeView view;
        view.SetVisibleChildrenCounts(counts);
        view.SetVisibleByteSizes(sizes);
        view.SetJSONDocument(&document);
        QCOMPARE(NodeTexts(view), nodes);
        for (QTreeWidgetItemIterator it(&view); *it; ++it)
            QVERIFY((*it)->childCount() == 0 || (*it)->isExpanded());
    }

    void optionsReloadOnlyWhenChanged() {
        TJSONDocument document;
        document.SetJsonText("{\"a\":[1]}");
        TJSONTreeView view;
        QVERIFY(view.VisibleChildrenCounts());
        QVERIFY(!view.VisibleByteSizes());
        view.SetJSONDocument(&document);
        const QTreeWidgetItem *first = view.topLevelItem(0);
        view.SetVisibleChildrenCounts(true);
        view.SetVisibleByteSizes(false);
        view.SetJSONDocument(&document);
        QCOMPARE(view.topLevelItem(0), first); // nothing reloaded
        QCOMPARE(first->text(0), QStringLiteral("{} (1)"));

        view.SetVisibleByteSizes(true);
        QCOMPARE(view.topLevelItem(0)->text(0), QStringLiteral("{} (1) (14 bytes)"));

        // The view does not follow its document by itself.
        document.SetJsonText("[]");
        QCOMPARE(view.topLevelItem(0)->text(0), QStringLiteral("{} (1) (14 bytes)"));
        view.LoadJson();
        QCOMPARE(NodeTexts(view), QStringList{"[] (0) (2 bytes)"});
    }

    void emptyWithoutAnActiveDocument() {
        TJSONTreeView view;
        view.LoadJson();
        QCOMPARE(view.topLevelItemCount(), 0);
        TJSONDocument document;
        view.SetJSONDocument(&document);
        view.LoadJson();
        QCOMPARE(view.topLevelItemCount(), 0);
        document.SetJsonText("[1]");
        view.LoadJson();
        QCOMPARE(view.topLevelItemCount(), 1);
        view.SetJSONDocument(nullptr);
        QCOMPARE(view.topLevelItemCount(), 0);
    }

    void destroyingTheDocumentUnbindsTheView() {
        auto document = std::make_unique<TJSONDocument>();
        document->SetJsonText("[1,2]");
        TJSONTreeView view;
        view.SetJSONDocument(document.get());
        QCOMPARE(view.topLevelItemCount(), 1);
        document.reset();
        QCOMPARE(view.JSONDocument(), nullptr);
        QCOMPARE(view.topLevelItemCount(), 0);
        view.LoadJson(); // nothing bound: stays empty, no crash
        QCOMPARE(view.topLevelItemCount(), 0);
    }

    void unquote() {
        QCOMPARE(TJSONTreeView::UnQuote("\"ab\""), QStringLiteral("ab"));
        QCOMPARE(TJSONTreeView::UnQuote("ab"), QString());
        QCOMPARE(TJSONTreeView::UnQuote("xaby"), QStringLiteral("ab"));
        QCOMPARE(EUnknownJsonValueDescendant().Message(),
                 QStringLiteral("Unknown TJSONValue descendant"));
    }
};

QTEST_MAIN(TestJsonDoc)
#include "tst_jsondoc.moc"
