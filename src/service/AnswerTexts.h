#pragma once

// The German texts of the service's answers, in one place beside the
// handlers that send them. None names a password, digest, prefix or address.

#include "UpstreamPort.h"

#include <filesystem>
#include <string>

namespace service::texts {

inline constexpr const char *MethodNotAllowed = "Nur GET und HEAD sind erlaubt.\n";
inline constexpr const char *UnknownTarget =
    "Unbekannte Adresse. Der Dienst kennt /api/v2/pwnedpassword/…, "
    "/api/v2/breachedaccount/…, /range/…, /api/v3/breaches, /api/v3/breach/… und /health.\n";
inline constexpr const char *NotAnswered =
    "Die Anfrage konnte nicht beantwortet werden; siehe das Protokoll des Dienstes.\n";
inline constexpr const char *Late = "Die Anfrage kam nicht rechtzeitig vollständig an.\n";
inline constexpr const char *HeadTooLarge = "Die Kopfzeilen der Anfrage sind zu groß.\n";
inline constexpr const char *Malformed = "Die Anfrage ist fehlerhaft.\n";
inline constexpr const char *BodyFollows = "Anfragen mit Inhalt nimmt der Dienst nicht an.\n";
inline constexpr const char *NoSha1Index = "Es ist kein SHA-1-Index geladen.\n";
inline constexpr const char *NoNtlmIndex = "Es ist kein NTLM-Index geladen.\n";
inline constexpr const char *CompactIndex =
    "Der geladene Index ist kompakt und enthält keine ganzen Hashes, daher kann der Dienst "
    "keine Bereiche (/range/…) liefern; Passwörter prüft er damit wie gewohnt. Für Bereiche "
    "braucht er einen genauen Index (lekmora-index download oder build ohne --compact).\n";
inline constexpr const char *NoCatalogue =
    "Der Dienst hält noch keinen Katalog der Datenlecks; er holt ihn beim Dienst im Netz, "
    "sobald dieser erreichbar ist.\n";
inline constexpr const char *UnknownBreach = "Ein Datenleck dieses Namens ist nicht bekannt.\n";
inline constexpr const char *NoApiKey =
    "Für die Prüfung von E-Mail-Adressen braucht der Dienst einen API-Schlüssel der API v3. "
    "Legen Sie ihn in eine Datei, die nur Sie lesen dürfen (chmod 600), und tragen Sie sie in "
    "die Konfiguration ein: api-key-file = /pfad/zur/datei (z. B. in "
    "/etc/brenvik-lekmora/lekmora-service.conf oder mit --api-key-file).\n";
inline constexpr const char *KeyRefused = "Der Dienst im Netz hat den API-Schlüssel abgelehnt.\n";
inline constexpr const char *UpstreamUseless =
    "Der Dienst im Netz gab eine unbrauchbare Antwort.\n";
inline constexpr const char *UpstreamTooMany = "Der Dienst im Netz meldet zu viele Anfragen.\n";
inline constexpr const char *UpstreamForbade =
    "Der Dienst im Netz hat die Anfrage nicht erlaubt.\n";
inline constexpr const char *UpstreamInvalid =
    "Der Dienst im Netz hält die Anfrage für ungültig.\n";

// "Der Dienst im Netz antwortete unerwartet (Status 418).\n"
std::string UpstreamUnexpected(long status);

// The 503 text when no index answers and range look-ups are off: the command
// that makes the index this service reads, or the key that names one.
std::string NoPasswordSource(const std::filesystem::path &index);

// What a failed or refused GET to the network means for the window.
struct Failure {
    unsigned status;
    const char *text;
};
Failure FailureOf(UpstreamAnswer::Outcome outcome);

// A path as a shell word: quoted unless it holds only harmless characters.
std::string ShellWord(const std::string &text);

} // namespace service::texts
