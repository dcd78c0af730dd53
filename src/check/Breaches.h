#pragma once

#include "uCustomTypes.h"

#include <QSet>
#include <QString>

class TStringList;

// Where the breach table finds its logos and how descriptions are converted.
struct TBreachTableSettings {
    QString AppDir;   // the executable's folder, ending in "/"
    QString CodePage; // the system's ANSI code page
};

// The records of a code-200 answer to an e-mail check. A body that is not
// exactly one JSON value gives an empty list; a value that is not an array, or
// an element that is not an object, raises EInvalidCast.
TPwnedList ParseBreachList(const QString &body);

// Appends the banner with the count and the table of breaches, closing the
// page's body and document.
void AppendBreachTable(TStringList &page, const TPwnedList &list,
                       const TBreachTableSettings &settings);

// The logo pictures in AppDir + "Logos/", looked at once for a whole table.
class TLogoFolder {
public:
    explicit TLogoFolder(const QString &appDir);
    // The breach's own picture, "<title>.png", if that is a file in the folder;
    // else "nologo.png". A title that could leave the folder ("/", "\\", ":",
    // "..") is not looked up.
    QString LogoFile(const QString &title) const;

private:
    static QString NameKey(const QString &name);

    QString FFolder;
    QString FFallback;
    QSet<QString> FNames;
};

// The logo file of a breach: its own picture in AppDir + "Logos/" if there is
// one, else "Logos/nologo.png". A title that could leave the folder ("/", "\",
// ":" or "..") is not looked up.
QString LogoFile(const QString &title, const QString &appDir);

// A description as the page shows it. The text goes through the system's
// code page and back through the lenient UTF-8 decoder. The decoded text is
// used only when the code page held every character and its bytes are valid
// UTF-8 (which repairs text that was decoded twice); otherwise decoding would
// turn letters into U+FFFD, and the description stays as it is.
QString DescriptionForPage(const QString &description, const QString &codePage);

// Text that is shown as written, not read as markup: "&", "<", ">" escaped.
QString EscapeHtmlText(const QString &text);
