// The JSON viewer components on a generated 5 MB text: the text through
// TJSONDocument::JsonText (made, parsed and freed) against RapidJSON's own DOM
// parse of the same text's UTF-8 bytes (median of 9 each), and LoadJson of a
// document of 100,000 nodes into the tree view (median of 5).
//
// Prints one line: "doc_ms=<ms> dom_ms=<ms> ratio=<x> tree_ms=<ms> nodes=<n>".

#include "JSONDoc.h"
#include "JSONTreeView.h"
#include "Median.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <cstdio>
#include <rapidjson/document.h>
#include <vector>

namespace {

// Records of mixed kinds, pretty-printed as people write JSON.
QString RecordsText(int records) {
    QString text = QStringLiteral("[\n");
    for (int i = 0; i < records; ++i) {
        if (i > 0)
            text += QStringLiteral(",\n");
        text +=
            QStringLiteral(
                "  {\n    \"id\": %1,\n    \"name\": \"Eintrag %1 – Grüße\",\n    \"score\": "
                "%2.50,\n"
                "    \"active\": %3,\n    \"note\": null,\n    \"tags\": [\"a\", \"b\", \"c\"],\n"
                "    \"where\": {\"x\": %4, \"y\": -%4e-3}\n  }")
                .arg(i)
                .arg(i % 1000)
                .arg(i % 2 ? QStringLiteral("true") : QStringLiteral("false"))
                .arg(i % 97);
    }
    return text + QStringLiteral("\n]\n");
}

int NodeCount(TJSONTreeView &view) {
    int count = 0;
    for (QTreeWidgetItemIterator it(&view); *it; ++it)
        ++count;
    return count;
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);

    QString text = RecordsText(1);
    const int perRecord = text.size();
    text = RecordsText(5 * 1024 * 1024 / perRecord);
    const QByteArray bytes = text.toUtf8();

    // Each side runs on its own, ten times in a row, so each works in a heap
    // it has already grown (the first run of each is left out).
    std::vector<double> docs, doms;
    for (int run = 0; run < 10; ++run) {
        QElapsedTimer clock;
        clock.start();
        {
            TJSONDocument document;
            document.SetJsonText(text);
            if (!document.IsActive())
                return 1;
        }
        if (run > 0)
            docs.push_back(clock.nsecsElapsed() / 1e6);
    }
    for (int run = 0; run < 10; ++run) {
        QElapsedTimer clock;
        clock.start();
        {
            rapidjson::Document document;
            document.Parse(bytes.constData(), std::size_t(bytes.size()));
            if (document.HasParseError())
                return 1;
        }
        if (run > 0)
            doms.push_back(clock.nsecsElapsed() / 1e6);
    }

    // 13 nodes per record (the record, 7 members, 3 tags, 2 coordinates) and the root.
    TJSONDocument treeDocument;
    treeDocument.SetJsonText(RecordsText(100000 / 13));
    TJSONTreeView view;
    std::vector<double> trees;
    int nodes = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer clock;
        clock.start();
        view.SetJSONDocument(nullptr);
        view.SetJSONDocument(&treeDocument); // binding loads the tree
        trees.push_back(clock.nsecsElapsed() / 1e6);
        nodes = NodeCount(view);
    }

    std::printf("doc_ms=%.1f dom_ms=%.1f ratio=%.2f tree_ms=%.0f nodes=%d bytes=%lld\n",
                Median(docs), Median(doms), Median(docs) / Median(doms), Median(trees), nodes,
                static_cast<long long>(bytes.size()));
    return 0;
}
