#pragma once

// The local lookup service: an HTTP server on Boost.Beast whose one event
// loop runs on a small fixed pool of threads, answering from the offline indexes, the
// range cache and the account bridge. Wires the parts: the Listener accepts,
// each Session reads and writes, the handlers (Respond) decide the answers
// from the Sources this owns.

#include "RequestLog.h"
#include "ServiceConfig.h"

#include <cstdint>
#include <memory>

namespace service {

class Service {
public:
    // Opens the configured indexes that are there and sets up the network
    // transfers; nothing listens yet. Throws http::CurlError when libcurl
    // cannot be set up.
    Service(ServiceConfig config, RequestLog &log);
    // Drains first (see Drain()).
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Binds, listens and starts the threads and the index watcher. Throws
    // ConfigError when the address cannot be taken.
    void Start();
    // The port listened on (the configured one, or the one the system chose
    // for port 0).
    std::uint16_t Port() const;
    // Stops accepting, lets every request already received finish (at most
    // the upstream time-out and three seconds more), closes idle connections
    // and stops the threads. Safe to call more than once.
    void Drain();

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

} // namespace service
