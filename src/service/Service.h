#pragma once

// The local lookup service: an HTTP server on Boost.Beast, its io_context run
// by a small fixed pool of threads, answering from the offline index, the
// range cache and the account bridge.

#include "RequestLog.h"
#include "ServiceConfig.h"

#include <cstdint>
#include <memory>

namespace service {

class Service {
public:
    Service(ServiceConfig config, RequestLog &log);
    // Drains first (see Drain()).
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Binds, listens and starts the threads. Throws ConfigError when the
    // address cannot be taken.
    void Start();
    // The port listened on (the configured one, or the one the system chose
    // for port 0).
    std::uint16_t Port() const;
    // Stops accepting, lets every request already received finish (at most
    // the upstream time-out and a little more), closes idle connections and
    // stops the threads. Safe to call more than once.
    void Drain();

private:
    friend class Session;
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

} // namespace service
