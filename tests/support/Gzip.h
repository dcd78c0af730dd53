#pragma once

#include <QByteArray>
#include <zlib.h>

// The bytes as a gzip stream, as a server sends a compressed body.
inline QByteArray Gzip(const QByteArray &plain) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plain.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// A gzip stream written piece by piece, for bodies too large to hold.
class GzipWriter {
public:
    GzipWriter() {
        deflateInit2(&FStream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                     Z_DEFAULT_STRATEGY);
    }
    ~GzipWriter() { deflateEnd(&FStream); }
    GzipWriter(const GzipWriter &) = delete;
    GzipWriter &operator=(const GzipWriter &) = delete;

    // The compressed bytes that the next piece completes (often none).
    QByteArray Add(const QByteArray &plain) { return Deflate(plain, Z_NO_FLUSH); }
    // The rest of the stream, up to its end.
    QByteArray Finish() { return Deflate({}, Z_FINISH); }

private:
    QByteArray Deflate(const QByteArray &plain, int flush) {
        QByteArray out;
        char buffer[16 * 1024];
        FStream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
        FStream.avail_in = uInt(plain.size());
        do {
            FStream.next_out = reinterpret_cast<Bytef *>(buffer);
            FStream.avail_out = sizeof buffer;
            deflate(&FStream, flush);
            out.append(buffer, qsizetype(sizeof buffer - FStream.avail_out));
        } while (FStream.avail_out == 0);
        return out;
    }

    z_stream FStream{};
};
