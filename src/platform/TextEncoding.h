#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// The code page that stands for the system's "ANSI" one: the process's code
// page on Windows, UTF-8 where the system has no such thing.
QString ActiveAnsiCodePage();

// The text in the named code page, as the system's standard conversion does
// it: characters the code page lacks become its best-fit equivalent where one
// is defined, else "?". An unknown code page name gives the UTF-8 bytes.
QByteArray ToCodePageBytes(const QString &text, const QString &codePage);

// The text in the named code page for an XML document: characters the code
// page lacks become character references ("&#x65E5;"), so nothing is lost.
QByteArray ToCodePageBytesForXml(const QString &text, const QString &codePage);

// Bytes in the named code page as text; an unknown name reads them as UTF-8.
QString FromCodePageBytes(QByteArrayView bytes, const QString &codePage);

// Bytes decoded by the character set of that name; nothing when the name is
// not known.
std::optional<QString> DecodeWithCharset(QByteArrayView bytes, const QString &charset);

// Whether the name stands for UTF-8.
bool IsUtf8CodePage(const QString &codePage);

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(QByteArrayView bytes);

// Lenient UTF-8 decoding that never fails. Each lead byte decides the length
// of its sequence (up to six bytes); a byte that cannot begin a sequence, a
// sequence cut short by the end, or one broken by a byte outside 80..BF gives
// U+FFFD; overlong forms and encoded surrogates give the value they spell;
// values above U+10FFFF give U+FFFD.
QString DecodeUtf8Lenient(QByteArrayView bytes);
