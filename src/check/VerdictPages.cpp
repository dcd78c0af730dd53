#include "VerdictPages.h"

#include "platform/TStringList.h"

#include <initializer_list>

namespace {

const QString AdviceLine = QStringLiteral(
    "<p><b>Bitte beachten Sie trotzdem die Regeln für sichere Passwörter.<br>Verwenden Sie bei "
    "jedem Online-Dienst ein anderes Passwort und ändern Sie die Passwörter regelmäßig.</b></p>");

void AppendLines(TStringList &page, std::initializer_list<QString> lines) {
    for (const QString &line : lines)
        page.Add(line);
}

// The dark red frame of bad news and refused requests.
void AppendBanner(TStringList &page, const QString &title, const QString &sentence) {
    AppendLines(page, {QStringLiteral("<div class=\"banner\">"),
                       QStringLiteral("<div class=\"pwnTitle\">"), title, QStringLiteral("</div>"),
                       sentence, QStringLiteral("<br>"), QStringLiteral("</div>")});
}

} // namespace

void AppendVerdictBlock(TStringList &page, int status, bool checkingPassword) {
    // First by mode and code. The green boxes stay open: no closing line.
    if (!checkingPassword && status == 404) {
        AppendLines(page, {QStringLiteral("<div class=\"noPwnage\">"),
                           QStringLiteral("<div class=\"pwnTitle\">"),
                           QStringLiteral("<h2>Keine Einträge in der Datenbank gefunden</h2>"),
                           QStringLiteral("</div>"),
                           QStringLiteral("<p><b>Ihre E-Mail-Adresse ist in keiner der bekannten "
                                          "Datenbanken enthalten. </b></p>"),
                           AdviceLine, QStringLiteral("<br>")});
    } else if (checkingPassword && status == 200) {
        AppendBanner(page,
                     QStringLiteral("<h2>Das Passwort ist in einer der Datenbanken enthalten</h2>"),
                     QStringLiteral("<p>Bitte verwenden Sie dieses Passwort nicht mehr.</p>"));
    } else if (checkingPassword && status == 404) {
        AppendLines(page,
                    {QStringLiteral("<div class=\"noPwnage\">"),
                     QStringLiteral("<div class=\"pwnTitle\">"),
                     QStringLiteral("<h2>Keine Einträge für das Passwort in einer der Datenbanken "
                                    "gefunden</h2>"),
                     QStringLiteral("</div>"), AdviceLine, QStringLiteral("<br>")});
    }

    // Then by code alone, in both modes.
    if (status == 400)
        AppendBanner(page, QStringLiteral("<h2>Ungültige Anfrage</h2>"),
                     QStringLiteral("<p>Es wurde ein ungültiges Format verwendet.</p>"));
    else if (status == 403)
        AppendBanner(page, QStringLiteral("<h2>Nicht erlaubt</h2>"),
                     QStringLiteral("<p>Diese Anfrage ist nicht gültig.</p>"));
    else if (status == 429)
        AppendBanner(
            page, QStringLiteral("<h2>Zu viele Anfagen</h2>"),
            QStringLiteral("<p>Bitte warten Sie ein paar Minuten und führen Sie die Prüfung "
                           "erneut durch.</p>"));
}

void AppendVerdict(TStringList &page, int status, const QString &body, bool checkingPassword,
                   const TBreachTableSettings &settings) {
    if (!checkingPassword && status == 200) {
        const TUpdateBracket bracket(page);
        AppendBreachTable(page, ParseBreachList(body), settings);
        return;
    }
    AppendVerdictBlock(page, status, checkingPassword);
}
