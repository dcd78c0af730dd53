#include "Breaches.h"

#include "platform/Exceptions.h"
#include "platform/TStringList.h"
#include "platform/TextEncoding.h"
#include "json/JsonParser.h"

#include <QStringBuilder>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace {

// TrimQuotes of GetJsonFieldText, without copying a string's text twice: the
// pair of quotes that GetJsonFieldText puts around a string is the pair that
// TrimQuotes takes off.
QString FieldText(const TJSONObject &element, QStringView name) {
    if (const auto *string = dynamic_cast<const TJSONString *>(element.GetValue(name)))
        return string->Value();
    return TrimQuotes(GetJsonFieldText(element, name));
}

} // namespace

TPwnedList ParseBreachList(const QString &body) {
    TPwnedList list;
    const TJSONValuePtr root = ParseJsonText(body);
    if (!root)
        return list;
    const auto *array = dynamic_cast<const TJSONArray *>(root.get());
    if (!array)
        throw EInvalidCast();
    list.reserve(std::size_t(array->Count()));
    for (int i = 0; i < array->Count(); ++i) {
        const auto *element = dynamic_cast<const TJSONObject *>(array->Items(i));
        if (!element)
            throw EInvalidCast();
        TPwned record;
        for (const QStringView name : BreachFieldNames) {
            const QString text = FieldText(*element, name);
            if (name == u"Name")
                record.SetTitle(text);
            else if (name == u"Description")
                record.SetDescription(text);
            else if (name == u"LogoType")
                record.SetSymbol(text);
            else // "DataClasses": plain names, appended to the description's markup
                record.SetDescription(record.Description() %
                                      QLatin1String("<br><b>Kompromittierte Felder:</b> ") %
                                      EscapeHtmlText(text));
        }
        list.push_back(std::move(record));
    }
    return list;
}

TLogoFolder::TLogoFolder(const QString &appDir)
    : FFolder(appDir + QLatin1String("Logos/"))
    , FFallback(FFolder + QLatin1String("nologo.png")) {
    // One look at the folder instead of one per breach: only a name that is
    // there is then checked to be a file.
    std::error_code error;
    for (std::filesystem::directory_iterator
             entry(std::filesystem::path(FFolder.toStdU16String()), error),
         end;
         !error && entry != end; entry.increment(error))
        FNames.insert(NameKey(QString::fromStdU16String(entry->path().filename().u16string())));
}

QString TLogoFolder::NameKey(const QString &name) {
#ifdef Q_OS_WIN
    return name.toCaseFolded(); // the file system ignores case there
#else
    return name;
#endif
}

QString TLogoFolder::LogoFile(const QString &title) const {
    const QString &fallback = FFallback;
    const bool leavesFolder =
        title.contains(QLatin1Char('/')) || title.contains(QLatin1Char('\\')) ||
        title.contains(QLatin1Char(':')) || title.contains(QLatin1String(".."));
    if (leavesFolder)
        return fallback;
    const QString name = title + QLatin1String(".png");
    if (!FNames.contains(NameKey(name)))
        return fallback;
    const QString own = FFolder + name;
    std::error_code error;
    const bool isFile =
        std::filesystem::is_regular_file(std::filesystem::path(own.toStdU16String()), error);
    return isFile ? own : fallback;
}

QString LogoFile(const QString &title, const QString &appDir) {
    return TLogoFolder(appDir).LogoFile(title);
}

QString DescriptionForPage(const QString &description, const QString &codePage) {
    // Through UTF-8 and back is the identity: whatever the text, the result is the text.
    if (IsUtf8CodePage(codePage))
        return description;
    const QByteArray bytes = ToCodePageBytes(description, codePage);
    // Letters the code page lacks were replaced: the bytes no longer hold the
    // description, so there is nothing to decode.
    if (!IsValidUtf8(bytes) || FromCodePageBytes(bytes, codePage) != description)
        return description;
    return DecodeUtf8Lenient(bytes);
}

QString EscapeHtmlText(const QString &text) {
    const auto special = [](QChar c) {
        return c == QLatin1Char('&') || c == QLatin1Char('<') || c == QLatin1Char('>');
    };
    if (std::none_of(text.begin(), text.end(), special))
        return text; // shared, not copied
    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            escaped += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            escaped += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

void AppendBreachTable(TStringList &page, const TPwnedList &list,
                       const TBreachTableSettings &settings) {
    const auto count = list.size();
    page.Add(QStringLiteral("<div class=\"banner\">"));
    page.Add(QStringLiteral("<p>Jemand hat Ihre Daten gestohlen!</p>"));
    if (count == 1)
        page.Add(
            QStringLiteral("<p>Ihre E-Mail-Adresse wurde in einem Datensatz gefunden. Die Daten "
                           "haben Hacker von den Websites .</p>"));
    else
        page.Add(
            QStringLiteral("<p>Ihre E-Mail-Adresse wurde in %1 Datensätzen gefunden. Die Daten "
                           "haben Hacker von den Websites gestohlen.</p>")
                .arg(count));
    page.Add(QStringLiteral("<br>"));
    page.Add(QStringLiteral("<div class=\"pwnedRow\">"));
    page.Add(QStringLiteral("<table id=\"tab\"><thead><tr id=\"head\"><th>Logo</th><th>Titel</th>"
                            "<th>Beschreibung</th></tr></thead>"));
    page.Add(QStringLiteral("<tbody>"));
    std::optional<TLogoFolder> logos;
    for (const TPwned &record : list) {
        page.Add(QStringLiteral("<tr>"));
        if (record.Symbol().isEmpty())
            page.Add(QStringLiteral("<td></td>"));
        else if (!logos)
            logos.emplace(settings.AppDir);
        if (!record.Symbol().isEmpty())
            page.Add(QLatin1String("<td><img src=\"") %
                     logos.value().LogoFile(record.Title()).toHtmlEscaped() %
                     QLatin1String("\" width=\"32px\" /></td>"));
        page.Add(QLatin1String("<td>") % EscapeHtmlText(record.Title()) % QLatin1String("</td>"));
        page.Add(QLatin1String("<td>") %
                 DescriptionForPage(record.Description(), settings.CodePage) %
                 QLatin1String("</td>"));
        page.Add(QStringLiteral("</tr>"));
    }
    for (const char *line : {"</tbody>", "</table>", "</div>", "</div>", "</body>", "</html>"})
        page.Add(QString::fromLatin1(line));
}
