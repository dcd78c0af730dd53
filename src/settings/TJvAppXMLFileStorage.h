#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace pugi {
class xml_document;
class xml_node;
} // namespace pugi

// The settings file: an XML tree read whole when the store is made and written
// whole when it is destroyed (or flushed). Values are addressed by paths of
// element names joined by "\" (or "/"), each name made safe for XML.
class TJvAppXMLFileStorage {
public:
    // Reads the file at once. A missing file gives an empty tree; a file that
    // is not well-formed or cannot be decoded does too, and is kept aside
    // under a new name before the first write replaces it.
    explicit TJvAppXMLFileStorage(QString fileName,
                                  QString rootNodeName = QStringLiteral("Configuration"));
    ~TJvAppXMLFileStorage();
    TJvAppXMLFileStorage(const TJvAppXMLFileStorage &) = delete;
    TJvAppXMLFileStorage &operator=(const TJvAppXMLFileStorage &) = delete;

    const QString &FileName() const { return FFileName; }
    // The encoding the file is written in: the one its declaration named, or
    // for a new file the system's ANSI code page.
    const QString &Encoding() const { return FEncoding; }
    bool FileWasUnreadable() const { return FUnreadable; }
    bool WriteOnDestroy = true;

    std::optional<QString> ReadString(const QString &path) const;
    void WriteString(const QString &path, const QString &value);
    bool ValueExists(const QString &path) const;
    void DeleteValue(const QString &path);
    // The names of the elements directly inside the one at the path.
    QStringList ChildNames(const QString &path) const;

    // Writes the tree to the file, replacing it in one step. Nothing is
    // written to a read-only file; a failure is ignored. Returns whether the
    // file was written.
    bool Flush();

    // The file's text as it would be written.
    QString Serialize() const;

    // A name with every character outside "-", ".", "0"-":", "A"-"Z", "_",
    // "a"-"z" replaced by "_".
    static QString SanitizeName(const QString &name);

private:
    pugi::xml_node Find(const QString &path) const;
    pugi::xml_node FindOrCreate(const QString &path);
    void Load();

    QString FFileName;
    QString FRootNodeName;
    QString FEncoding;
    bool FUnreadable = false;
    std::unique_ptr<pugi::xml_document> FDocument;
};
