#include "JSONTreeView.h"

#include "JSONDoc.h"
#include "TJSONValue.h"

#include <QStringBuilder>

namespace {

int ChildCount(const TJSONValue &container) {
    if (const auto *object = dynamic_cast<const TJSONObject *>(&container))
        return object->Count();
    return static_cast<const TJSONArray &>(container).Count();
}

} // namespace

TJSONTreeView::TJSONTreeView(QWidget *parent)
    : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setUniformRowHeights(true);
}

void TJSONTreeView::SetJSONDocument(TJSONDocument *document) {
    if (document == FJSONDocument)
        return;
    disconnect(FDestroyed);
    FJSONDocument = document;
    ClearAll();
    if (!document)
        return;
    // The document going away drops the binding and empties the tree.
    FDestroyed = connect(document, &QObject::destroyed, this, [this] {
        FJSONDocument = nullptr;
        ClearAll();
    });
    if (document->IsActive())
        LoadJson();
}

void TJSONTreeView::SetVisibleChildrenCounts(bool visible) {
    if (visible == FVisibleChildrenCounts)
        return;
    FVisibleChildrenCounts = visible;
    LoadJson();
}

void TJSONTreeView::SetVisibleByteSizes(bool visible) {
    if (visible == FVisibleByteSizes)
        return;
    FVisibleByteSizes = visible;
    LoadJson();
}

bool TJSONTreeView::IsSimpleJsonValue(const TJSONValue *value) {
    return dynamic_cast<const TJSONNumber *>(value) || dynamic_cast<const TJSONString *>(value) ||
           dynamic_cast<const TJSONTrue *>(value) || dynamic_cast<const TJSONFalse *>(value) ||
           dynamic_cast<const TJSONNull *>(value);
}

QString TJSONTreeView::UnQuote(const QString &text) {
    return text.size() <= 2 ? QString() : text.mid(1, text.size() - 2);
}

void TJSONTreeView::ClearAll() {
    clear();
}

QString TJSONTreeView::Suffixes(int count, qint64 size) const {
    QString text;
    if (FVisibleChildrenCounts)
        text += QStringLiteral(" (%1)").arg(count);
    if (FVisibleByteSizes)
        text += QStringLiteral(" (%1 bytes)").arg(ClampedByteSize(size));
    return text;
}

void TJSONTreeView::LoadChildren(QTreeWidgetItem *node, const TJSONValue &container) {
    if (const auto *object = dynamic_cast<const TJSONObject *>(&container)) {
        for (int i = 0; i < object->Count(); ++i)
            LoadJsonPair(node, *object, i);
    } else {
        const auto &array = static_cast<const TJSONArray &>(container);
        for (int i = 0; i < array.Count(); ++i)
            LoadJsonElement(node, array, i);
    }
}

void TJSONTreeView::AppendValueNode(QTreeWidgetItem *node, const QString &prefix,
                                    const TJSONValue *value, qint64 size) {
    if (IsSimpleJsonValue(value)) {
        new QTreeWidgetItem(node, QStringList{prefix % value->ToString()});
        return;
    }
    const bool isObject = dynamic_cast<const TJSONObject *>(value) != nullptr;
    if (!isObject && !dynamic_cast<const TJSONArray *>(value))
        throw EUnknownJsonValueDescendant();
    // Two blanks between the prefix's end and the bracket pair.
    auto *child =
        new QTreeWidgetItem(node, QStringList{prefix % QLatin1String(isObject ? " {}" : " []") %
                                              Suffixes(ChildCount(*value), size)});
    LoadChildren(child, *value);
}

void TJSONTreeView::LoadJsonPair(QTreeWidgetItem *node, const TJSONObject &object, int index) {
    const TJSONPair &member = object.Pairs(index);
    // A member's size is that of the whole member: name, value and colon.
    AppendValueNode(node, UnQuote(member.JsonString().ToString()) % QLatin1String(" : "),
                    member.JsonValue(), member.EstimatedSize64());
}

void TJSONTreeView::LoadJsonElement(QTreeWidgetItem *node, const TJSONArray &array, int index) {
    const TJSONValue *value = array.Items(index);
    AppendValueNode(node, QLatin1Char('[') % QString::number(index) % QLatin1String("] "), value,
                    value->EstimatedSize64());
}

void TJSONTreeView::LoadJson() {
    ClearAll();
    if (!FJSONDocument || !FJSONDocument->IsActive())
        return;
    const TJSONValue *root = FJSONDocument->RootValue();
    // The whole tree is built apart from the control and handed over at once,
    // so the control lays it out and paints it once.
    setUpdatesEnabled(false);
    std::unique_ptr<QTreeWidgetItem> top;
    try {
        if (IsSimpleJsonValue(root)) {
            // The value as its JSON text, unchanged (cutting its first and last
            // character would show "rue" for true).
            top = std::make_unique<QTreeWidgetItem>(QStringList{root->ToString()});
        } else if (dynamic_cast<const TJSONObject *>(root) ||
                   dynamic_cast<const TJSONArray *>(root)) {
            const bool isObject = dynamic_cast<const TJSONObject *>(root) != nullptr;
            top = std::make_unique<QTreeWidgetItem>(
                QStringList{QLatin1String(isObject ? "{}" : "[]") %
                            Suffixes(ChildCount(*root), root->EstimatedSize64())});
            LoadChildren(top.get(), *root);
        } else {
            throw EUnknownJsonValueDescendant();
        }
    } catch (...) {
        // What was built so far stays; the tree is not expanded.
        if (top)
            addTopLevelItem(top.release());
        setUpdatesEnabled(true);
        throw;
    }
    addTopLevelItem(top.release());
    setUpdatesEnabled(true);
    expandAll();
}
