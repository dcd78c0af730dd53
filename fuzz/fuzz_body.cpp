// An answer's "Content-Type" (the first line) and body (the rest) decoded to
// text, gzip on when the first byte is odd: text or an error, never a crash.
#include "Exceptions.h"
#include "HttpClient.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qsizetype lineEnd = input.indexOf('\n');
    const QByteArray contentType = lineEnd < 0 ? input : input.left(lineEnd);
    const QByteArray body = lineEnd < 0 ? QByteArray() : input.mid(lineEnd + 1);
    QList<QPair<QByteArray, QByteArray>> headers{qMakePair(QByteArray("Content-Type"), contentType)};
    if (data[0] % 2)
        headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    (void)CharsetOfContentType(QString::fromLatin1(contentType));
    try {
        (void)THttpResponse(200, headers, body).ContentAsString();
    } catch (const Exception &) {
    }
    return 0;
}
