#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

// One answer of a server: its status code, its headers and its body as sent.
class THttpResponse {
public:
    THttpResponse() = default;
    THttpResponse(int statusCode, QList<QPair<QByteArray, QByteArray>> headers, QByteArray body)
        : FStatusCode(statusCode)
        , FHeaders(std::move(headers))
        , FBody(std::move(body)) {}

    int GetStatusCode() const { return FStatusCode; }
    // The value of the first header of that name (letter case ignored), or empty.
    QByteArray HeaderValue(QByteArrayView name) const;
    const QByteArray &RawBody() const { return FBody; }
    // The body as text: un-gzipped when "Content-Encoding" is exactly "gzip",
    // then decoded by the character set that "Content-Type" names (UTF-8 when it
    // names none). Throws Exception for an unknown character set or a broken
    // gzip stream.
    QString ContentAsString() const;

private:
    int FStatusCode = 0;
    QList<QPair<QByteArray, QByteArray>> FHeaders;
    QByteArray FBody;
};

// The character set named in a "Content-Type" value, or empty.
QString CharsetOfContentType(const QString &contentType);

// The most an answer's body may have, as received and as inflated: far above
// the largest real answer, low enough that a hostile server cannot exhaust
// the memory.
inline constexpr qint64 DefaultMaxBodySize = 64 * 1024 * 1024;

// Where a transfer was when it failed.
enum class TTransferStage { Connecting, WaitingForAnswer, ReadingBody };

struct TTransferFailure {
    int code = 0; // libcurl's result code
    TTransferStage stage = TTransferStage::Connecting;
    bool secureHandshakeDone = true;       // false while a TLS handshake was still going on
    bool serverCertificateSeen = false;    // the server's certificate arrived
    bool clientCertificateAsked = false;   // the server asked for a client certificate
    int proxyConnectStatus = 0;            // a proxy's answer to CONNECT; 0 when none came
    qint64 bodyLimit = DefaultMaxBodySize; // the limit of CURLE_FILESIZE_EXCEEDED
    QString url;                           // the address that failed (after redirects)
};

// The message for a failed transfer, one of the fixed texts of the client.
QString FailureMessage(const TTransferFailure &failure);

// The description that follows "(code)" in a failure message: a German sentence
// for the common transport failures, libcurl's own text for the rare codes. A
// refused connection to a loopback address names the local lookup service.
QString FailureDescription(const TTransferFailure &failure);

// Whether the address's host is this computer: 127.0.0.0/8, ::1 or "localhost".
bool IsLoopbackAddress(const QString &url);

class THttpRequest;

// The HTTP client: settings, the cookie store of the run and the error event.
class THttpClient : public QObject {
    Q_OBJECT

public:
    explicit THttpClient(QObject *parent = nullptr);
    ~THttpClient() override;

    int ConnectionTimeout = 60000; // ms to set up the connection
    int ResponseTimeout = 60000;   // ms for sending, and for an answer that stalls
    QString UserAgent;
    bool AllowCookies = true;
    bool HandleRedirects = true;
    int MaxRedirects = 5;
    // Bytes an answer's body may have, as received and, for a gzip body, as
    // inflated; a larger answer ends its request with a failure.
    qint64 MaxBodySize = DefaultMaxBodySize;
    // Trusted certificates in addition to none: only tests set it; empty means
    // the system's trust store.
    QString CaFile;

    std::function<void(QObject *Sender, const QString &AError)> OnRequestError;

private:
    friend class THttpRequest;
    struct Shared;
    std::unique_ptr<Shared> FShared;
};

// One request bound to a client. Get runs the transfer on a worker thread and
// keeps the caller's thread serving paint and timer events, but not user
// input, until it has ended; then it calls the completion or the error event
// on the caller's thread and returns. It never throws.
class THttpRequest : public QObject {
    Q_OBJECT

public:
    explicit THttpRequest(THttpClient *client, QObject *parent = nullptr);
    ~THttpRequest() override;

    THttpClient *Client() const { return FClient; }
    std::function<void(QObject *Sender, const THttpResponse &AResponse)> OnRequestCompleted;

    void Get(const QString &url);
    // Ends a running transfer at once; neither event is called for it.
    void Cancel();
    bool Running() const { return FRunning; }

private:
    THttpClient *FClient;
    std::atomic<bool> FCancel{false};
    bool FRunning = false;
};
