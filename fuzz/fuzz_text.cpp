// The lenient UTF-8 decoder and the URL escaping on arbitrary input. Valid
// UTF-8 must decode as a strict decoder does; escaping leaves only the kept
// characters, "+" and "%XX".
#include "CheckRequest.h"
#include "TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString decoded = DecodeUtf8Lenient(bytes);
    if (IsValidUtf8(bytes) && decoded != QString::fromUtf8(bytes))
        std::abort();
    if (decoded.size() > bytes.size())
        std::abort();

    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(data), qsizetype(size / 2));
    const QString escaped = UrlEscape(text);
    for (const QChar c : escaped) {
        const bool allowed = c.isLetterOrNumber() || QStringView(u"!$'()*-.@_+%").contains(c);
        if (!allowed || c.unicode() > 127)
            std::abort();
    }
    (void)BuildCheckRequest(text, data[0 % (size ? size : 1)] % 2, true, QStringLiteral("https://x.example/api/v2/"));
    return 0;
}
