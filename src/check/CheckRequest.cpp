#include "CheckRequest.h"

#include "PasswordDigest.h"

#include <QList>

namespace {

bool StaysAsIs(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           QStringView(u"!$'()*-.@_").contains(QChar(c));
}

void AppendPercent(QString &out, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    out += QLatin1Char('%');
    out += QLatin1Char(digits[byte >> 4]);
    out += QLatin1Char(digits[byte & 0x0F]);
}

} // namespace

QString UrlEscape(const QString &value) {
    QString escaped;
    escaped.reserve(value.size() * 3);
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char16_t c = value[i].unicode();
        if (StaysAsIs(c)) {
            escaped += value[i];
        } else if (c == u' ') {
            escaped += QLatin1Char('+');
        } else if (c < 128) {
            AppendPercent(escaped, static_cast<unsigned char>(c));
        } else {
            // A surrogate pair is one character and goes as its four UTF-8
            // bytes; a lone half becomes U+FFFD.
            const bool pair =
                QChar::isHighSurrogate(c) && i + 1 < value.size() && value[i + 1].isLowSurrogate();
            const QString character = pair                    ? value.mid(i, 2)
                                      : QChar::isSurrogate(c) ? QString(QChar::ReplacementCharacter)
                                                              : QString(value[i]);
            for (const char byte : character.toUtf8())
                AppendPercent(escaped, static_cast<unsigned char>(byte));
            if (pair)
                ++i;
        }
    }
    return escaped;
}

QString TrimBaseAddress(const QString &base) {
    qsizetype start = 0, end = base.size();
    while (start < end && base[start].unicode() <= 0x20)
        ++start;
    while (end > start && base[end - 1].unicode() <= 0x20)
        --end;
    return base.mid(start, end - start);
}

TCheckRequest BuildCheckRequest(const QString &input, bool emailMode, bool useHash,
                                const QString &base) {
    TCheckRequest request;
    const QString trimmedBase = TrimBaseAddress(base);
    if (emailMode) {
        request.CheckingPassword = false;
        request.Url = trimmedBase + QLatin1String("breachedaccount/") + UrlEscape(input);
        request.ShownValue = input;
    } else if (useHash) {
        request.CheckingPassword = true;
        QByteArray digest;
        QString hex;
        Sha1OfText(input, digest);
        DigestToHex(digest, hex);
        request.Url = trimmedBase + QLatin1String("pwnedpassword/") + UrlEscape(hex);
        request.ShownValue = hex;
    } else {
        request.CheckingPassword = true;
        request.Url = trimmedBase + QLatin1String("pwnedpassword/") + UrlEscape(input);
        request.ShownValue = QString(input.toUcs4().size(), QLatin1Char('*')); // one per character
    }
    return request;
}

QString WaitingText(const QString &shownValue) {
    return QStringLiteral("Bitte warten... - Prüfe: ") + shownValue;
}

QString StatusCodeText(int statusCode) {
    return QStringLiteral("Status-Code = %1").arg(statusCode);
}
