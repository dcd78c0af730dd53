#include "SystemErrorText.h"

#include <cerrno>
#include <cstring>

namespace sysio {

std::string SystemErrorText(int error) {
    switch (error) {
    case ENOENT:
        return "Datei oder Ordner nicht gefunden";
    case EACCES:
    case EPERM:
        return "keine Berechtigung";
    case EISDIR:
        return "ist ein Ordner";
    case ENOTDIR:
        return "ein Teil des Pfads ist kein Ordner";
    case ENOSPC:
        return "kein Platz mehr auf dem Datenträger";
#if defined(EDQUOT)
    case EDQUOT:
        return "Speicherkontingent erschöpft";
#endif
    case EROFS:
        return "das Dateisystem ist schreibgeschützt";
    case EIO:
        return "Ein-/Ausgabefehler";
    case EEXIST:
        return "existiert schon";
    case ENAMETOOLONG:
        return "Name zu lang";
    case EMFILE:
    case ENFILE:
        return "zu viele offene Dateien";
    case ENOMEM:
        return "nicht genug Speicher";
    case EXDEV:
        return "liegt auf einem anderen Dateisystem";
    case ELOOP:
        return "zu viele symbolische Verknüpfungen";
    default:
        return std::strerror(error);
    }
}

} // namespace sysio
