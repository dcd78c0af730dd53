#include "Breaches.h"

#include "Exceptions.h"
#include "JsonParser.h"
#include "TStringList.h"
#include "TextEncoding.h"

#include <QFileInfo>

TPwnedList ParseBreachList(const QString &body) {
    TPwnedList list;
    const std::unique_ptr<TJSONValue> root = ParseJsonValue(body.toUtf8());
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
            const QString text = TrimQuotes(GetJsonFieldText(*element, name));
            if (name == u"Name")
                record.SetTitle(text);
            else if (name == u"Description")
                record.SetDescription(text);
            else if (name == u"LogoType")
                record.SetSymbol(text);
            else // "DataClasses": plain names, appended to the description's markup
                record.SetDescription(record.Description() +
                                      QLatin1String("<br><b>Kompromittierte Felder:</b> ") +
                                      EscapeHtmlText(text));
        }
        list.push_back(std::move(record));
    }
    return list;
}

QString LogoFile(const QString &title, const QString &appDir) {
    const QString fallback = appDir + QLatin1String("Logos/nologo.png");
    const bool leavesFolder =
        title.contains(QLatin1Char('/')) || title.contains(QLatin1Char('\\')) ||
        title.contains(QLatin1Char(':')) || title.contains(QLatin1String(".."));
    if (leavesFolder)
        return fallback;
    const QString own = appDir + QLatin1String("Logos/") + title + QLatin1String(".png");
    return QFileInfo(own).isFile() ? own : fallback;
}

QString DescriptionForPage(const QString &description, const QString &codePage) {
    const QByteArray bytes = ToCodePageBytes(description, codePage);
    // Letters the code page lacks were replaced: the bytes no longer hold the
    // description, so there is nothing to decode.
    if (!IsValidUtf8(bytes) || FromCodePageBytes(bytes, codePage) != description)
        return description;
    return DecodeUtf8Lenient(bytes);
}

QString EscapeHtmlText(const QString &text) {
    QString escaped;
    escaped.reserve(text.size());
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

QString EscapeHtmlAttribute(const QString &text) {
    QString escaped = EscapeHtmlText(text);
    escaped.replace(QLatin1Char('"'), QLatin1String("&quot;"));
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
    for (const TPwned &record : list) {
        page.Add(QStringLiteral("<tr>"));
        if (record.Symbol().isEmpty())
            page.Add(QStringLiteral("<td></td>"));
        else
            page.Add(QStringLiteral("<td><img src=\"%1\" width=\"32px\" /></td>")
                         .arg(EscapeHtmlAttribute(LogoFile(record.Title(), settings.AppDir))));
        page.Add(QLatin1String("<td>") + EscapeHtmlText(record.Title()) + QLatin1String("</td>"));
        page.Add(QLatin1String("<td>") +
                 DescriptionForPage(record.Description(), settings.CodePage) +
                 QLatin1String("</td>"));
        page.Add(QStringLiteral("</tr>"));
    }
    for (const char *line : {"</tbody>", "</table>", "</div>", "</div>", "</body>", "</html>"})
        page.Add(QString::fromLatin1(line));
}
