#include "TextEncoding.h"

#include <memory>
#include <unicode/ucnv.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

struct ConverterCloser {
    void operator()(UConverter *converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter OpenConverter(const QString &name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name.toLatin1().constData(), &status));
    if (U_FAILURE(status))
        return nullptr;
    return converter;
}

constexpr char32_t Replacement = 0xFFFD;

} // namespace

QString ActiveAnsiCodePage() {
#ifdef Q_OS_WIN
    return QStringLiteral("windows-%1").arg(GetACP());
#else
    return QStringLiteral("UTF-8");
#endif
}

bool IsUtf8CodePage(const QString &codePage) {
    return codePage.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0 ||
           codePage.compare(QLatin1String("UTF8"), Qt::CaseInsensitive) == 0;
}

namespace {

enum class Unmappable { BestFitOrQuestionMark, CharacterReference };

// The text through the named converter; its UTF-8 when the converter is
// unknown or fails.
QByteArray EncodeWith(const QString &text, const QString &codePage, Unmappable unmappable) {
    if (text.isEmpty())
        return {};
    Converter converter = IsUtf8CodePage(codePage) ? nullptr : OpenConverter(codePage);
    if (!converter)
        return text.toUtf8();
    UErrorCode status = U_ZERO_ERROR;
    if (unmappable == Unmappable::BestFitOrQuestionMark) {
        ucnv_setFallback(converter.get(), true);
        ucnv_setSubstChars(converter.get(), "?", 1, &status);
    } else {
        ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_XML_HEX,
                              nullptr, nullptr, &status);
    }
    const auto *source = reinterpret_cast<const UChar *>(text.utf16());
    const int32_t needed =
        ucnv_fromUChars(converter.get(), nullptr, 0, source, int32_t(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return text.toUtf8();
    QByteArray bytes(needed, Qt::Uninitialized);
    status = U_ZERO_ERROR;
    ucnv_fromUChars(converter.get(), bytes.data(), needed, source, int32_t(text.size()), &status);
    if (U_FAILURE(status))
        return text.toUtf8();
    return bytes;
}

} // namespace

QByteArray ToCodePageBytes(const QString &text, const QString &codePage) {
    return EncodeWith(text, codePage, Unmappable::BestFitOrQuestionMark);
}

QByteArray ToCodePageBytesForXml(const QString &text, const QString &codePage) {
    return EncodeWith(text, codePage, Unmappable::CharacterReference);
}

QString FromCodePageBytes(QByteArrayView bytes, const QString &codePage) {
    if (bytes.isEmpty())
        return {};
    Converter converter = IsUtf8CodePage(codePage) ? nullptr : OpenConverter(codePage);
    if (!converter)
        return QString::fromUtf8(bytes);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed =
        ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), int32_t(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return QString::fromUtf8(bytes);
    QString text(needed, Qt::Uninitialized);
    status = U_ZERO_ERROR;
    ucnv_toUChars(converter.get(), reinterpret_cast<UChar *>(text.data()), needed, bytes.data(),
                  int32_t(bytes.size()), &status);
    if (U_FAILURE(status))
        return QString::fromUtf8(bytes);
    return text;
}

std::optional<QString> DecodeWithCharset(QByteArrayView bytes, const QString &charset) {
    if (charset.isEmpty())
        return std::nullopt;
    if (IsUtf8CodePage(charset))
        return QString::fromUtf8(bytes);
    Converter converter = OpenConverter(charset);
    if (!converter)
        return std::nullopt;
    if (bytes.isEmpty())
        return QString();
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed =
        ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), int32_t(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::nullopt;
    QString text(needed, Qt::Uninitialized);
    status = U_ZERO_ERROR;
    ucnv_toUChars(converter.get(), reinterpret_cast<UChar *>(text.data()), needed, bytes.data(),
                  int32_t(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return text;
}

bool IsValidUtf8(QByteArrayView bytes) {
    return bytes.isValidUtf8();
}

QString DecodeUtf8Lenient(QByteArrayView bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    // Never more code units than bytes: a four-byte sequence gives two units at
    // most, and every shorter form gives one.
    QString text(n, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    char16_t *const begin = out;
    const auto put = [&out](char32_t value) {
        if (value > 0x10FFFF) {
            *out++ = Replacement;
        } else if (value >= 0x10000) {
            *out++ = QChar::highSurrogate(value);
            *out++ = QChar::lowSurrogate(value);
        } else {
            // Also a surrogate value spelled out in the bytes: it stays a lone code unit.
            *out++ = char16_t(value);
        }
    };
    qsizetype i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            *out++ = lead;
            ++i;
            continue;
        }
        int length;
        char32_t value;
        if (lead >= 0xC0 && lead <= 0xDF)
            length = 2, value = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3, value = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF7)
            length = 4, value = lead & 0x07;
        else if (lead >= 0xF8 && lead <= 0xFB)
            length = 5, value = lead & 0x03;
        else if (lead == 0xFC || lead == 0xFD)
            length = 6, value = lead & 0x01;
        else {
            // 80..BF, FE and FF cannot begin a sequence.
            *out++ = Replacement;
            ++i;
            continue;
        }
        if (n - i < length) {
            // Too few bytes left: go on with the byte after the lead byte.
            *out++ = Replacement;
            ++i;
            continue;
        }
        int k = 1;
        while (k < length && (p[i + k] & 0xC0) == 0x80) {
            value = (value << 6) | (p[i + k] & 0x3F);
            ++k;
        }
        if (k < length) {
            // Broken by a byte outside 80..BF: go on at that byte.
            *out++ = Replacement;
            i += k;
            continue;
        }
        put(value);
        i += length;
    }
    text.truncate(out - begin);
    return text;
}
