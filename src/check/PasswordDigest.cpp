#include "PasswordDigest.h"

#include <QCryptographicHash>

void Sha1OfText(const QString &text, QByteArray &digest) {
    digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1);
}

void DigestToHex(const QByteArray &digest, QString &hex) {
    hex = QString::fromLatin1(digest.left(20).toHex());
}
