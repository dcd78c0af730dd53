#include "VisualStyle.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

bool ApplyVisualStyle(QApplication &application, const QString &styleName) {
    QFile sheet(QStringLiteral(":/styles/%1.qss").arg(styleName));
    if (!sheet.open(QIODevice::ReadOnly)) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Fehler"),
                        QStringLiteral("Stil '%1' nicht gefunden").arg(styleName),
                        QMessageBox::Close);
        box.setObjectName(QStringLiteral("StyleErrorBox"));
        box.exec();
        return false;
    }
    application.setStyleSheet(QString::fromUtf8(sheet.readAll()));
    return true;
}
