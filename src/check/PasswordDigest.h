#pragma once

#include <QByteArray>
#include <QString>

// The SHA-1 digest (20 bytes) of the text's UTF-8 bytes. UTF-8 in every
// locale: a single-byte code page would give many different passwords one
// digest, and the plain mode sends passwords as UTF-8 too.
void Sha1OfText(const QString &text, QByteArray &digest);

// The 40 lower-case hexadecimal digits of the first 20 digest bytes.
void DigestToHex(const QByteArray &digest, QString &hex);
