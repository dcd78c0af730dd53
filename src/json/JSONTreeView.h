#pragma once

#include "platform/Exceptions.h"

#include <QTreeWidget>

class TJSONArray;
class TJSONDocument;
class TJSONObject;
class TJSONValue;

class EUnknownJsonValueDescendant : public Exception {
public:
    EUnknownJsonValueDescendant()
        : Exception(QStringLiteral("Unknown TJSONValue descendant")) {}
};

// A tree of text nodes for the value tree of a bound JSON document: one node
// per value, members and elements as children, and on container nodes their
// number of children and estimated size if wanted. The nodes hold only text.
class TJSONTreeView : public QTreeWidget {
    Q_OBJECT
    Q_PROPERTY(bool VisibleChildrenCounts READ VisibleChildrenCounts WRITE SetVisibleChildrenCounts)
    Q_PROPERTY(bool VisibleByteSizes READ VisibleByteSizes WRITE SetVisibleByteSizes)

public:
    explicit TJSONTreeView(QWidget *parent = nullptr);

    TJSONDocument *JSONDocument() const { return FJSONDocument; }
    void SetJSONDocument(TJSONDocument *document);
    bool VisibleChildrenCounts() const { return FVisibleChildrenCounts; }
    void SetVisibleChildrenCounts(bool visible);
    bool VisibleByteSizes() const { return FVisibleByteSizes; }
    void SetVisibleByteSizes(bool visible);

    static bool IsSimpleJsonValue(const TJSONValue *value);
    // The text without its first and last character; two characters or fewer give "".
    static QString UnQuote(const QString &text);

    void ClearAll();
    // Rebuilds every node from the bound document, then expands them all.
    void LoadJson();

private:
    QString Suffixes(int count, qint64 size) const;
    void LoadJsonPair(QTreeWidgetItem *node, const TJSONObject &object, int index);
    void LoadJsonElement(QTreeWidgetItem *node, const TJSONArray &array, int index);
    void LoadChildren(QTreeWidgetItem *node, const TJSONValue &container);
    // One node for the value under the given one, and its subtree.
    void AppendValueNode(QTreeWidgetItem *node, const QString &prefix, const TJSONValue *value,
                         qint64 size);

    TJSONDocument *FJSONDocument = nullptr;
    QMetaObject::Connection FDestroyed;
    bool FVisibleChildrenCounts = true;
    bool FVisibleByteSizes = false;
};
