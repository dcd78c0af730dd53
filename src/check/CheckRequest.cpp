#include "CheckRequest.h"

#include "PasswordDigest.h"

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
    for (const QChar unit : value) {
        const char16_t c = unit.unicode();
        if (StaysAsIs(c)) {
            escaped += unit;
        } else if (c == u' ') {
            escaped += QLatin1Char('+');
        } else if (c < 128) {
            AppendPercent(escaped, static_cast<unsigned char>(c));
        } else {
            // Each code unit on its own: a lone half of a surrogate pair
            // becomes the UTF-8 of U+FFFD, as a conversion of it alone does.
            for (const char byte : QString(unit).toUtf8())
                AppendPercent(escaped, static_cast<unsigned char>(byte));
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
        request.ShownValue = QString(input.size(), QLatin1Char('*'));
    }
    return request;
}

QString WaitingText(const QString &shownValue) {
    return QStringLiteral("Bitte warten... - Prüfe: ") + shownValue;
}

QString StatusCodeText(int statusCode) {
    return QStringLiteral("Status-Code = %1").arg(statusCode);
}
