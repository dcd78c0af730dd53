#include "AnswerTexts.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace service::texts {

std::string UpstreamUnexpected(long status) {
    return "Der Dienst im Netz antwortete unerwartet (Status " + std::to_string(status) + ").\n";
}

std::string ShellWord(const std::string &text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-@%:,=", c);
    });
    if (plain)
        return text;
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string NoPasswordSource(const std::filesystem::path &index) {
    const std::string start =
        "Für Passwortprüfungen steht keine Quelle bereit: Es ist kein Index geladen und Abfragen "
        "im Netz sind ausgeschaltet. ";
    if (index.empty())
        return start +
               "Es ist auch keine Indexdatei eingestellt: Tragen Sie sie in die Konfiguration ein "
               "(index = /pfad/zur/pwned-sha1.idx, oder --index), laden Sie den Index mit "
               "lekmora-index download -o /pfad/zur/pwned-sha1.idx, oder setzen Sie "
               "range-upstream.\n";
    return start + "Laden Sie den Index, den der Dienst liest (lekmora-index download -o " +
           ShellWord(index.string()) + "), oder setzen Sie range-upstream.\n";
}

Failure FailureOf(UpstreamAnswer::Outcome outcome) {
    switch (outcome) {
    case UpstreamAnswer::Outcome::TimedOut:
        return {504, "Der Dienst im Netz hat nicht rechtzeitig geantwortet.\n"};
    case UpstreamAnswer::Outcome::Busy:
        return {503, "Zu viele gleichzeitige Anfragen ins Netz; bitte später erneut versuchen.\n"};
    case UpstreamAnswer::Outcome::TooLarge:
        return {502, UpstreamUseless};
    case UpstreamAnswer::Outcome::Failed:
    case UpstreamAnswer::Outcome::Answered:
        break;
    }
    return {502, "Der Dienst im Netz ist nicht erreichbar.\n"};
}

} // namespace service::texts
