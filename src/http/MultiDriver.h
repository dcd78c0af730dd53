#pragma once

// Many GETs at once on one thread with libcurl's multi interface: the
// service's upstream and the index tool's fetcher both run their transfers
// here. Plain C++, no Qt.

#include "Curl.h"
#include "ResponseHeaders.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace http {

// libcurl refused something: a handle it could not make, a transfer it would
// not take, a multi call that failed.
class CurlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One GET and what came back of it: the body up to `maxBody` bytes and the
// header values of ResponseHeaders. Owns its easy handle; the caller sets the
// request up on Easy() (address, request headers, redirects, time-outs) but
// leaves the write, header and private options alone, which are the
// transfer's own. The callbacks point at this object, so it does not move.
// Derive from it to keep the caller's data with the transfer: MultiDriver
// hands back the same object when it ends. Reusable: Clear() before each try.
class Transfer {
public:
    // Throws CurlError when libcurl makes no easy handle.
    explicit Transfer(std::size_t maxBody);
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    CURL *Easy() const { return FEasy.get(); }
    // Forgets the body and headers of an earlier try.
    void Clear();
    const std::string &Body() const { return FBody; }
    std::string TakeBody() { return std::move(FBody); }
    const ResponseHeaders &Headers() const { return FHeaders; }
    // The body passed the limit; libcurl ended the transfer with an error.
    bool TooLarge() const { return FTooLarge; }
    // The status code of the last answer; 0 when none came.
    long Status() const;

protected:
    ~Transfer() = default; // owners hold the derived type

private:
    static size_t CollectBody(char *data, size_t size, size_t count, void *self);
    static size_t CollectHeader(char *data, size_t size, size_t count, void *self);

    EasyHandle FEasy;
    std::size_t FMaxBody;
    std::string FBody;
    ResponseHeaders FHeaders;
    bool FTooLarge = false;
};

// One multi handle, which multiplexes HTTP/2 streams where a server offers
// them, and the steps of a loop around it. The driver never owns a transfer:
// the caller does, and keeps it alive from Add until the driver hands it to
// `ended` or the caller takes it out with Remove. Perform and Poll run on one
// thread at a time, and the body and header callbacks and `ended` run inside
// Perform on that thread; Wake alone may be called from any thread.
class MultiDriver {
public:
    // The transfer is out of the driver already: `ended` may add it again or
    // destroy it. Whatever `ended` throws leaves Perform; the transfers that
    // ended with it are reported by the next Perform.
    using Ended = std::function<void(Transfer &, CURLcode result)>;

    // Throws CurlError when libcurl makes no multi handle.
    MultiDriver();
    // Takes out transfers still running, without calling `ended` for them.
    ~MultiDriver();
    MultiDriver(const MultiDriver &) = delete;
    MultiDriver &operator=(const MultiDriver &) = delete;

    // Starts a transfer. Throws CurlError when libcurl does not take it.
    void Add(Transfer &transfer);
    // Ends a transfer without calling `ended`; nothing when it is not running.
    void Remove(Transfer &transfer);
    // Moves every transfer on as far as it can without waiting and calls
    // `ended` for each that ended; returns how many did. Throws CurlError when
    // libcurl's multi handle fails.
    std::size_t Perform(const Ended &ended);
    // Waits until the network has news for a transfer, Wake is called or
    // `longest` has passed.
    void Poll(std::chrono::milliseconds longest);
    // Ends a Poll at once, or the next one when none is waiting.
    void Wake();
    std::size_t Running() const { return FRunning.size(); }

private:
    MultiHandle FMulti;
    std::unordered_set<Transfer *> FRunning;
};

} // namespace http
