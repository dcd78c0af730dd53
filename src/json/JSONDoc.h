#pragma once

#include "TJSONValue.h"

#include <QObject>
#include <QString>

// A JSON text with the value tree parsed from it. Assigning JsonText parses
// it (after taking out white space between tokens) and emits OnChange; a text
// that does not parse leaves the document empty and reads back as empty.
class TJSONDocument : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString JsonText READ JsonText WRITE SetJsonText)

public:
    explicit TJSONDocument(QObject *parent = nullptr);
    ~TJSONDocument() override;

    const QString &JsonText() const { return FJsonText; }
    void SetJsonText(const QString &text);

    // The parsed value, owned by the document: gone with the next different
    // text or the document itself.
    TJSONValue *RootValue() const { return FRootValue.get(); }
    bool IsActive() const { return FRootValue != nullptr; }
    qint32 EstimatedByteSize() const;

    // The text without white space outside string literals (also no-break
    // spaces and the other Unicode separators); string literals stay as written.
    static QString StripNonJson(const QString &text);

signals:
    void OnChange(QObject *Sender);

protected:
    // Called after every parse, whatever its outcome; emits OnChange.
    virtual void DoChange();

private:
    void ParseJsonText();
    void ReleaseRoot();

    TJSONValuePtr FRootValue;
    QString FJsonText;
};
