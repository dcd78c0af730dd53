#include "Shell.h"

#include <QDesktopServices>
#include <QUrl>

void OpenWithShell(const QString &address) {
    QDesktopServices::openUrl(QUrl(address));
}

void OpenLinkTarget(const QString &target) {
    if (target.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
        target.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        OpenWithShell(target);
}
