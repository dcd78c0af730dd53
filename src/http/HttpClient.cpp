#include "HttpClient.h"

#include "Curl.h"
#include "platform/Exceptions.h"
#include "platform/TextEncoding.h"

#include <QEventLoop>
#include <QLocale>
#include <QUrl>
#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>
#include <thread>
#include <zlib.h>

namespace {

// ------------------------------------------------------------------ libcurl

using http::EasyHandle;
using http::HeaderList;

// What the TLS handshake of one connection showed.
struct HandshakeNotes {
    std::atomic<bool> serverCertificate{false};
    std::atomic<bool> certificateRequest{false};
};

void NoteHandshakeMessage(int writeP, int, int contentType, const void *buf, size_t len, SSL *,
                          void *arg) {
    if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len == 0)
        return;
    auto *notes = static_cast<HandshakeNotes *>(arg);
    const auto type = *static_cast<const unsigned char *>(buf);
    if (type == SSL3_MT_CERTIFICATE)
        notes->serverCertificate = true;
    else if (type == SSL3_MT_CERTIFICATE_REQUEST)
        notes->certificateRequest = true;
}

CURLcode PrepareTlsContext(CURL *, void *sslContext, void *notes) {
    auto *context = static_cast<SSL_CTX *>(sslContext);
    SSL_CTX_set_msg_callback(context, NoteHandshakeMessage);
    SSL_CTX_set_msg_callback_arg(context, notes);
    return CURLE_OK;
}

using HeaderPairs = QList<QPair<QByteArray, QByteArray>>;

// The value of the first header of that name (letter case ignored), or empty.
QByteArray FirstHeaderValue(const HeaderPairs &headers, QByteArrayView name) {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// Whether ContentAsString inflates a body with these headers.
bool IsGzipBody(const HeaderPairs &headers) {
    return FirstHeaderValue(headers, "Content-Encoding") == "gzip";
}

// Counts what a gzip stream inflates to without keeping it. It stops counting
// at the end of the stream, or where the stream is broken: reading the body
// reports that later.
class InflatedSize {
public:
    InflatedSize()
        : FCounting(inflateInit2(&FStream, 16 + MAX_WBITS) == Z_OK)
        , FInitialized(FCounting) {}
    ~InflatedSize() {
        if (FInitialized)
            inflateEnd(&FStream);
    }
    InflatedSize(const InflatedSize &) = delete;
    InflatedSize &operator=(const InflatedSize &) = delete;

    // Feeds the next compressed bytes; returns the inflated size so far, or
    // stops as soon as it passes the limit.
    qint64 Add(const char *data, size_t size, qint64 limit) {
        FStream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        FStream.avail_in = uInt(size);
        while (FCounting && FTotal <= limit) {
            FStream.next_out = FScratch;
            FStream.avail_out = sizeof FScratch;
            const int result = inflate(&FStream, Z_NO_FLUSH);
            FTotal += qint64(sizeof FScratch - FStream.avail_out);
            if (result != Z_OK)
                FCounting = result == Z_BUF_ERROR; // no progress: waits for more input
            if (FStream.avail_out != 0)
                break; // all input taken and all output out
        }
        return FTotal;
    }

private:
    z_stream FStream{};
    bool FCounting;
    bool FInitialized;
    qint64 FTotal = 0;
    Bytef FScratch[16 * 1024];
};

// Collects one answer's body. It never holds more than the limit, and a gzip
// body may not inflate to more than the limit either: past it the sink
// refuses the bytes, which ends the transfer at once.
class BodySink {
public:
    BodySink(qint64 limit, const HeaderPairs &headers)
        : FLimit(limit)
        , FHeaders(headers) {}

    size_t Write(const char *data, size_t size) {
        if (!FStarted) {
            FStarted = true;
            if (IsGzipBody(FHeaders))
                FInflated = std::make_unique<InflatedSize>();
        }
        FTooLarge = FBody.size() + qint64(size) > FLimit ||
                    (FInflated && FInflated->Add(data, size, FLimit) > FLimit);
        if (FTooLarge)
            return 0;
        FBody.append(data, qsizetype(size));
        return size;
    }
    bool TooLarge() const { return FTooLarge; }
    QByteArray Take() { return std::move(FBody); }

private:
    qint64 FLimit;
    const HeaderPairs &FHeaders; // the answer's headers, complete before its body
    QByteArray FBody;
    std::unique_ptr<InflatedSize> FInflated; // for a gzip body only
    bool FStarted = false;
    bool FTooLarge = false;
};

size_t CollectBody(char *data, size_t size, size_t count, void *sink) {
    return static_cast<BodySink *>(sink)->Write(data, size * count);
}

// Sets the options of one handle and keeps the first that libcurl refused:
// a request must not go out with one of its settings silently missing.
class CheckedOptions {
public:
    explicit CheckedOptions(CURL *handle)
        : FHandle(handle) {}

    template <typename Value> void Set(CURLoption option, Value value) {
        if (FRefused != CURLE_OK)
            return;
        FRefused = curl_easy_setopt(FHandle, option, value);
        FOption = option;
    }
    bool Refused() const { return FRefused != CURLE_OK; }
    QString Message() const {
        const curl_easyoption *known = curl_easy_option_by_id(FOption);
        const QString name = known ? QStringLiteral("CURLOPT_") + QString::fromLatin1(known->name)
                                   : QString::number(int(FOption));
        return QStringLiteral("Fehler beim Öffnen der Anforderung: (%1) Die Einstellung %2 "
                              "wurde nicht angenommen")
            .arg(int(FRefused))
            .arg(name);
    }

private:
    CURL *FHandle;
    CURLcode FRefused = CURLE_OK;
    CURLoption FOption{};
};

size_t CollectHeader(char *data, size_t size, size_t count, void *target) {
    auto *headers = static_cast<HeaderPairs *>(target);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        headers->clear(); // a new answer (after 1xx) starts its own headers
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        headers->append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return size * count;
}

int CheckCancel(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool> *>(cancel)->load() ? 1 : 0;
}

bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 304 || status == 307;
}

bool ParsesAsUrl(const QString &url) {
    const http::UrlHandle handle(curl_url());
    return handle &&
           curl_url_set(handle.get(), CURLUPART_URL, url.toUtf8().constData(), 0) == CURLUE_OK;
}

QString LibcurlText(int code) {
    return QString::fromUtf8(curl_easy_strerror(CURLcode(code)));
}

// Fills "(%1) %2" with the code and its description.
QString Formatted(const char *text, int code, const QString &description) {
    return QString::fromUtf8(text).arg(code).arg(description);
}

// A size in MB (of 1024 × 1024 bytes) as a German number: "64", "1,5".
QString Megabytes(qint64 bytes) {
    QLocale german(QLocale::German);
    german.setNumberOptions(QLocale::OmitGroupSeparator);
    return german.toString(double(bytes) / (1024 * 1024), 'g', 6);
}

QString Formatted(const char *text, int code) {
    return Formatted(text, code, LibcurlText(code));
}

bool IsLoopbackIPv4(const QString &host) {
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        bool number = false;
        if (part.isEmpty() || part.size() > 3 || part.toUInt(&number) > 255 || !number)
            return false;
    }
    return parts[0].toUInt() == 127;
}

} // namespace

// ------------------------------------------------------------------ response

QByteArray THttpResponse::HeaderValue(QByteArrayView name) const {
    return FirstHeaderValue(FHeaders, name);
}

QString CharsetOfContentType(const QString &contentType) {
    for (const QString &part : contentType.split(QLatin1Char(';'))) {
        QString piece = part;
        while (piece.startsWith(QLatin1Char(' ')))
            piece.remove(0, 1);
        if (!piece.startsWith(QLatin1String("charset"), Qt::CaseInsensitive))
            continue;
        const QStringList halves = piece.split(QLatin1Char('='));
        if (halves.size() != 2)
            return {};
        QString name = halves[1].trimmed();
        if (name.size() >= 2 && name.front() == name.back() &&
            (name.front() == QLatin1Char('"') || name.front() == QLatin1Char('\'')))
            name = name.mid(1, name.size() - 2);
        return name;
    }
    return {};
}

namespace {

QByteArray Gunzip(const QByteArray &compressed) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        throw Exception(QStringLiteral("Fehler beim Lesen der Daten: (%1) %2")
                            .arg(Z_MEM_ERROR)
                            .arg(zError(Z_MEM_ERROR)));
    QByteArray plain;
    char buffer[64 * 1024];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        plain.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        if (result == Z_BUF_ERROR && stream.avail_in == 0)
            result = Z_DATA_ERROR; // the stream ends before its end
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw Exception(QStringLiteral("Fehler beim Lesen der Daten: (%1) %2")
                            .arg(result)
                            .arg(QString::fromLatin1(zError(result))));
    return plain;
}

} // namespace

QString THttpResponse::ContentAsString() const {
    const QByteArray body = IsGzipBody(FHeaders) ? Gunzip(FBody) : FBody;
    const QString charset = CharsetOfContentType(QString::fromLatin1(HeaderValue("Content-Type")));
    if (charset.isEmpty() || charset.compare(QLatin1String("utf-8"), Qt::CaseInsensitive) == 0)
        return QString::fromUtf8(body);
    std::optional<QString> text = DecodeWithCharset(body, charset);
    if (!text)
        throw Exception(QStringLiteral("Ungültiger Codierungsname"));
    return *text;
}

// ------------------------------------------------------------------ messages

bool IsLoopbackAddress(const QString &url) {
    const QString host = QUrl(url).host(); // lower case, IPv6 without brackets and compressed
    return host == QLatin1String("localhost") || host == QLatin1String("::1") ||
           IsLoopbackIPv4(host);
}

QString FailureDescription(const TTransferFailure &failure) {
    switch (failure.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("Der Name des Proxyservers konnte nicht aufgelöst werden");
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("Der Name des Servers konnte nicht aufgelöst werden (keine "
                              "Netzverbindung oder unbekannter Name)");
    case CURLE_COULDNT_CONNECT:
        // The window's answers come from the lookup service on this computer;
        // nothing listening there means it was not started.
        if (IsLoopbackAddress(failure.url))
            return QStringLiteral("Der lokale Prüfdienst lekmora-service läuft nicht (keine "
                                  "Verbindung zu %1)")
                .arg(QUrl(failure.url).adjusted(QUrl::RemoveUserInfo).authority());
        return QStringLiteral("Keine Verbindung zum Server möglich (abgelehnt oder nicht "
                              "erreichbar)");
    case CURLE_OPERATION_TIMEDOUT:
        switch (failure.stage) {
        case TTransferStage::Connecting:
            return QStringLiteral("Der Verbindungsaufbau dauerte zu lange (Zeitüberschreitung)");
        case TTransferStage::WaitingForAnswer:
            return QStringLiteral(
                "Der Server hat nicht rechtzeitig geantwortet (Zeitüberschreitung)");
        case TTransferStage::ReadingBody:
            return QStringLiteral(
                "Die Übertragung der Antwort ist ins Stocken geraten (Zeitüberschreitung)");
        }
        break;
    case CURLE_SSL_CONNECT_ERROR:
        return QStringLiteral("Der TLS-Handshake mit dem Server ist fehlgeschlagen");
    case CURLE_GOT_NOTHING:
        return QStringLiteral("Der Server hat die Verbindung ohne Antwort geschlossen");
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("Die Verbindung endete, bevor die Antwort vollständig war");
    case CURLE_SEND_ERROR:
        return QStringLiteral("Die Verbindung wurde beim Senden unterbrochen");
    case CURLE_RECV_ERROR:
        // libcurl reports a proxy that refuses the tunnel as a receive error.
        if (failure.proxyConnectStatus >= 300)
            return QStringLiteral("Der Proxyserver hat die Verbindung abgelehnt (Antwort %1)")
                .arg(failure.proxyConnectStatus);
        return QStringLiteral("Die Verbindung wurde beim Empfangen unterbrochen");
    case CURLE_PROXY:
        return QStringLiteral("Der Proxyserver hat die Verbindung nicht hergestellt");
    case CURLE_FILESIZE_EXCEEDED:
        return QStringLiteral("Die Antwort ist größer als %1 MB").arg(Megabytes(failure.bodyLimit));
    default:
        break;
    }
    return LibcurlText(failure.code);
}

QString FailureMessage(const TTransferFailure &failure) {
    const int code = failure.code;
    const auto formatted = [&failure](const char *text) {
        return Formatted(text, failure.code, FailureDescription(failure));
    };
    // An address of another protocol fails before anything is sent; later the
    // same code means an answer that is no HTTP.
    if (code == CURLE_URL_MALFORMAT ||
        (code == CURLE_UNSUPPORTED_PROTOCOL && failure.stage == TTransferStage::Connecting))
        return QStringLiteral("Ungültiger URL: \"%1\"").arg(failure.url);
    if (code == CURLE_OUT_OF_MEMORY && failure.stage == TTransferStage::Connecting &&
        failure.url.isEmpty())
        return formatted("Fehler beim Öffnen der Anforderung: (%1) %2");
    // A server that wants a client certificate ends the handshake, or the
    // connection right after it, when none comes.
    const bool endedByServer = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR ||
                               code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
                               code == CURLE_SSL_CERTPROBLEM;
    if (failure.clientCertificateAsked && endedByServer)
        return QStringLiteral("Nicht spezifiziertes Zertifikat vom Client");
    if (code == CURLE_PEER_FAILED_VERIFICATION)
        return QStringLiteral("Serverzertifikat nicht akzeptiert");
    // A proxy that refuses the tunnel ends the transfer before any handshake
    // with the server began: no certificate failure.
    const bool tunnelRefused = failure.proxyConnectStatus >= 300;
    const bool tlsFailure = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CERTPROBLEM ||
                            code == CURLE_SSL_CIPHER || code == CURLE_SSL_ISSUER_ERROR ||
                            (!failure.secureHandshakeDone && !tunnelRefused &&
                             (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                              code == CURLE_GOT_NOTHING || code == CURLE_OPERATION_TIMEDOUT));
    if (tlsFailure) {
        return failure.serverCertificateSeen
                   ? QStringLiteral("Serverzertifikat nicht akzeptiert")
                   : QStringLiteral("Fehler beim Abrufen des Serverzertifikats");
    }
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
        return formatted("Fehler beim Senden der Daten: (%1) %2");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
        return formatted("Fehler beim Abrufen der Header: (%1) %2");
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
        return formatted("Fehler beim Lesen der Daten: (%1) %2");
    default:
        break;
    }
    switch (failure.stage) {
    case TTransferStage::Connecting:
        return formatted("Fehler beim Senden der Daten: (%1) %2");
    case TTransferStage::WaitingForAnswer:
        return formatted("Fehler beim Empfangen der Daten: (%1) %2");
    case TTransferStage::ReadingBody:
        return code == CURLE_OPERATION_TIMEDOUT
                   ? formatted("Fehler beim Empfangen der Daten: (%1) %2")
                   : formatted("Fehler beim Lesen der Daten: (%1) %2");
    }
    return formatted("Fehler beim Senden der Daten: (%1) %2");
}

// ------------------------------------------------------------------ client

struct THttpClient::Shared {
    http::ShareHandle share;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void Lock(CURL *, curl_lock_data data, curl_lock_access, void *self) {
        static_cast<Shared *>(self)->locks[data].lock();
    }
    static void Unlock(CURL *, curl_lock_data data, void *self) {
        static_cast<Shared *>(self)->locks[data].unlock();
    }
};

THttpClient::THttpClient(QObject *parent)
    : QObject(parent)
    , FShared(std::make_unique<Shared>()) {
    http::GlobalInitOnce();
    // The cookie store, open connections and TLS sessions outlive single
    // requests: a later check resumes the secure session of an earlier one.
    FShared->share.reset(curl_share_init());
    if (CURLSH *share = FShared->share.get()) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, FShared.get());
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

THttpClient::~THttpClient() = default;

// ------------------------------------------------------------------ request

namespace {

struct TransferSettings {
    long connectMs = 60000;
    long stallSeconds = 60;
    QByteArray userAgent;
    bool cookies = true;
    bool redirects = true;
    int maxRedirects = 5;
    qint64 maxBodySize = DefaultMaxBodySize;
    QByteArray caFile;
    CURLSH *share = nullptr;
};

struct TransferOutcome {
    enum Kind { Answer, Failure, Cancelled } kind = Failure;
    THttpResponse response;
    QString message;
};

TransferOutcome RunTransfers(const TransferSettings &settings, QString url,
                             const std::atomic<bool> &cancel) {
    TransferOutcome outcome;
    int redirects = 0;
    for (;;) {
        if (!ParsesAsUrl(url)) {
            outcome.message = QStringLiteral("Ungültiger URL: \"%1\"").arg(url);
            return outcome;
        }
        EasyHandle handle(curl_easy_init());
        if (!handle) {
            TTransferFailure failure;
            failure.code = CURLE_OUT_OF_MEMORY;
            outcome.message = FailureMessage(failure);
            return outcome;
        }
        CURL *h = handle.get();
        const QByteArray address = url.toUtf8();
        HeaderPairs headers;
        BodySink body(settings.maxBodySize, headers);
        HandshakeNotes notes;
        // No "Accept" of the library's own: the program sends only its user agent and cookies.
        HeaderList requestHeaders(curl_slist_append(nullptr, "Accept:"));

        http::TransportSettings transport;
        transport.connectTimeoutMs = settings.connectMs;
        transport.stallSeconds = settings.stallSeconds;
        transport.caFile = settings.caFile.toStdString();
        if (const CURLcode refused = http::ApplyTransportDefaults(h, transport);
            refused != CURLE_OK) {
            outcome.message = Formatted(
                "Fehler beim Festlegen der Zeitüberschreitung für die Anforderung: (%1) %2",
                refused);
            return outcome;
        }
        // Options whose default would do the same (no redirects followed, GET)
        // are set unchecked; every other one changes what goes out or what
        // comes back.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        CheckedOptions options(h);
        options.Set(CURLOPT_URL, address.constData());
        options.Set(CURLOPT_HTTPHEADER, requestHeaders.get());
        options.Set(CURLOPT_USERAGENT, settings.userAgent.constData());
        if (settings.share)
            options.Set(CURLOPT_SHARE, settings.share);
        if (settings.cookies)
            options.Set(CURLOPT_COOKIEFILE, ""); // the store in memory, nothing read from disk
        options.Set(CURLOPT_SSL_CTX_FUNCTION, &PrepareTlsContext);
        options.Set(CURLOPT_SSL_CTX_DATA, &notes);
        options.Set(CURLOPT_WRITEFUNCTION, &CollectBody);
        options.Set(CURLOPT_WRITEDATA, &body);
        options.Set(CURLOPT_HEADERFUNCTION, &CollectHeader);
        options.Set(CURLOPT_HEADERDATA, &headers);
        // A declared length over the limit ends the transfer before the body.
        options.Set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(settings.maxBodySize));
        options.Set(CURLOPT_NOPROGRESS, 0L);
        options.Set(CURLOPT_XFERINFOFUNCTION, &CheckCancel);
        options.Set(CURLOPT_XFERINFODATA, &cancel);
        if (options.Refused()) {
            outcome.message = options.Message();
            return outcome;
        }

        const CURLcode result = curl_easy_perform(h);
        if (cancel) {
            outcome.kind = TransferOutcome::Cancelled;
            return outcome;
        }
        if (result != CURLE_OK) {
            long requestSize = 0, headerSize = 0, proxyStatus = 0;
            curl_off_t appConnect = 0;
            curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestSize);
            curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerSize);
            curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appConnect);
            curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
            TTransferFailure failure;
            // The sink refuses a body over the limit with a write error.
            failure.code = body.TooLarge() ? CURLE_FILESIZE_EXCEEDED : result;
            failure.bodyLimit = settings.maxBodySize;
            // A proxy that refused the tunnel counts as no connection: the
            // sizes then are those of its own exchange.
            const bool tunnelRefused = proxyStatus >= 300;
            failure.stage = requestSize == 0 || tunnelRefused ? TTransferStage::Connecting
                            : headerSize == 0                 ? TTransferStage::WaitingForAnswer
                                                              : TTransferStage::ReadingBody;
            const bool secure = address.startsWith("https:") || address.startsWith("HTTPS:");
            failure.secureHandshakeDone = !secure || appConnect > 0;
            failure.serverCertificateSeen = notes.serverCertificate;
            failure.clientCertificateAsked =
                notes.certificateRequest && result != CURLE_PEER_FAILED_VERIFICATION;
            failure.proxyConnectStatus = int(proxyStatus);
            failure.url = url;
            outcome.message = FailureMessage(failure);
            return outcome;
        }

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        const char *location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        const QString next = location ? QString::fromUtf8(location) : QString();
        // A redirect from "https" to "http" would send the value in the clear:
        // that answer stands as the final one.
        const bool downgrade =
            QUrl(url).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
            QUrl(next).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
        if (settings.redirects && IsRedirect(status) && !next.isEmpty() && !downgrade) {
            if (++redirects > settings.maxRedirects) {
                outcome.message =
                    QStringLiteral("Maximale Anzahl von Umleitungen (%1) überschritten")
                        .arg(settings.maxRedirects);
                return outcome;
            }
            url = next;
            continue;
        }
        outcome.kind = TransferOutcome::Answer;
        outcome.response = THttpResponse(int(status), std::move(headers), body.Take());
        return outcome;
    }
}

} // namespace

THttpRequest::THttpRequest(THttpClient *client, QObject *parent)
    : QObject(parent)
    , FClient(client) {}

THttpRequest::~THttpRequest() {
    Cancel();
}

void THttpRequest::Cancel() {
    FCancel = true;
}

void THttpRequest::Get(const QString &url) {
    if (FRunning)
        return;
    FRunning = true;
    FCancel = false;

    TransferSettings settings;
    settings.connectMs = qMax(1, FClient->ConnectionTimeout);
    settings.stallSeconds = qMax(1, (FClient->ResponseTimeout + 999) / 1000);
    settings.userAgent = FClient->UserAgent.toUtf8();
    settings.cookies = FClient->AllowCookies;
    settings.redirects = FClient->HandleRedirects;
    settings.maxRedirects = FClient->MaxRedirects;
    settings.maxBodySize = qMax<qint64>(0, FClient->MaxBodySize);
    settings.caFile = FClient->CaFile.toLocal8Bit();
    settings.share = FClient->FShared->share.get();

    TransferOutcome outcome;
    std::atomic<bool> finished{false};
    QEventLoop loop;
    std::thread worker([&] {
        outcome = RunTransfers(settings, url, FCancel);
        finished = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Paint and timer events go on (the busy picture turns); user input waits.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!finished)
        Cancel(); // the loop was ended from outside: the application is quitting
    worker.join();
    FRunning = false;
    if (outcome.kind == TransferOutcome::Cancelled || FCancel)
        return;

    const auto reportError = [this](const QString &message) {
        if (FClient->OnRequestError)
            FClient->OnRequestError(this, message);
    };
    if (outcome.kind == TransferOutcome::Failure) {
        reportError(outcome.message);
        return;
    }
    // An error in the completion handler is the request's failure too.
    try {
        if (OnRequestCompleted)
            OnRequestCompleted(this, outcome.response);
    } catch (const Exception &error) {
        reportError(error.Message());
    } catch (const std::exception &error) {
        reportError(QString::fromUtf8(error.what()));
    }
}
