#include "Service.h"

#include "BreachCatalogue.h"
#include "Connections.h"
#include "Handlers.h"
#include "IndexSlot.h"
#include "Listener.h"
#include "Pools.h"
#include "RangeCache.h"
#include "Session.h"
#include "Upstream.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace service {

namespace asio = boost::asio;

namespace {

std::optional<RangeCache> MakeRangeCache(const ServiceConfig &config, UpstreamPort &upstream) {
    if (config.rangeUpstream.empty())
        return std::nullopt;
    return std::optional<RangeCache>(
        std::in_place,
        RangeCache::Settings{config.rangeUpstream, config.cacheTime, config.cacheRanges}, upstream);
}

// Beside the index; none without an index folder, so that a service that
// keeps nothing on disk fetches nothing either.
std::optional<BreachCatalogue> MakeCatalogue(const ServiceConfig &config, UpstreamPort &upstream,
                                             RequestLog &log) {
    std::filesystem::path file = CatalogueFileBeside(config.sha1Index, config.ntlmIndex);
    if (file.empty())
        return std::nullopt;
    return std::optional<BreachCatalogue>(
        std::in_place,
        BreachCatalogue::Settings{.file = std::move(file),
                                  .url = config.accountUpstream + "breaches",
                                  .refresh = config.catalogueRefresh},
        upstream, log);
}

} // namespace

struct Service::Impl {
    Impl(ServiceConfig configIn, RequestLog &logIn)
        : config(std::move(configIn))
        , log(logIn)
        , capacity(CapacityFor(config.upstreamTransfers))
        , sha1(config.sha1Index, hashindex::HashKind::Sha1, log)
        , ntlm(config.ntlmIndex, hashindex::HashKind::Ntlm, log)
        , failures(sha1, ntlm, log)
        , randoms(std::random_device{}() ^ (std::uint64_t(std::random_device{}()) << 32))
        , upstream(std::in_place, Upstream::Settings{.timeout = config.upstreamTimeout,
                                                     .caFile = config.caFile,
                                                     .maxTransfers = capacity.transfers})
        , ranges(MakeRangeCache(config, *upstream))
        , catalogue(MakeCatalogue(config, *upstream, log))
        , sources{.config = config,
                  .hosts = hostPolicy,
                  .sha1 = sha1,
                  .ntlm = ntlm,
                  .ranges = ranges ? &*ranges : nullptr,
                  .catalogue = catalogue ? &*catalogue : nullptr,
                  .accounts = *upstream,
                  .failures = failures,
                  .buffers = buffers,
                  .randoms = randoms,
                  .stopping = stopping,
                  .resume =
                      [this](std::function<void()> step) { asio::post(loop, std::move(step)); }}
        , connections(capacity.connections, log)
        , shared{.sources = sources,
                 .connections = connections,
                 .log = log,
                 .idleTimeout = config.idleTimeout,
                 .requestTimeout = config.requestTimeout,
                 .accessLogEvery = config.accessLogEvery}
        , loop(std::max(config.threads, 1))
        , listener(loop, shared) {}

    // Declared in the order that lets each outlive what refers to it: the
    // sources and the registry outlive the sessions, the loop outlives no
    // socket, and Drain() ends the upstream thread before the range cache
    // whose callbacks it runs.
    const ServiceConfig config;
    RequestLog &log;
    const Capacity capacity;
    HostPolicy hostPolicy; // set by Start(), read-only afterwards
    IndexSlot sha1;
    IndexSlot ntlm;
    FailureNotes failures;
    BufferPool buffers;
    PadRandomPool randoms;
    std::optional<IndexWatcher> watcher;
    std::optional<Upstream> upstream;
    std::optional<RangeCache> ranges;
    std::optional<BreachCatalogue> catalogue;
    std::atomic<bool> stopping{false};
    Sources sources;
    Connections connections;
    SessionShared shared;
    // One event loop for all threads (its concurrency hint: their number);
    // each connection runs on a strand of it.
    Loop loop;
    // Keeps the threads running while a session waits for the network
    // service and has no operation of its own pending (during a drain).
    std::optional<asio::executor_work_guard<Loop::executor_type>> work;
    Listener listener;
    std::vector<std::thread> threads;
    bool drained = false;
};

Service::Service(ServiceConfig config, RequestLog &log)
    : FImpl(std::make_unique<Impl>(std::move(config), log)) {}

Service::~Service() {
    Drain();
}

void Service::Start() {
    Impl &impl = *FImpl;
    impl.listener.Listen(impl.config.listenAddress, impl.config.port);
    const std::uint16_t port = impl.listener.Port();
    impl.hostPolicy.port = port;
    impl.hostPolicy.allowed = impl.config.allowedHosts;
    // An address of its own to listen on (not a wildcard) is a name the
    // service answers to, as for a LAN.
    const auto address = asio::ip::make_address(impl.config.listenAddress);
    if (!address.is_unspecified() && !address.is_loopback())
        impl.hostPolicy.allowed.push_back(
            (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
            std::to_string(port));
    impl.log.Note("Bis zu " + std::to_string(impl.capacity.connections) +
                  " Verbindungen zugleich (Grenze offener Dateien: " +
                  std::to_string(impl.capacity.files) + ").");
    impl.watcher.emplace(std::vector<IndexSlot *>{&impl.sha1, &impl.ntlm},
                         impl.config.indexInterval);
    if (impl.catalogue)
        impl.catalogue->Start();
    impl.work.emplace(asio::make_work_guard(impl.loop));
    impl.listener.Accept();
    for (int i = 0; i < std::max(impl.config.threads, 1); ++i)
        impl.threads.emplace_back([&impl] {
            // A handler that throws ends its request, not the thread.
            for (;;) {
                try {
                    impl.loop.run();
                    return;
                } catch (const std::exception &error) {
                    impl.log.Note(std::string("Fehler in der Ereignisschleife: ") + error.what());
                }
            }
        });
}

std::uint16_t Service::Port() const {
    return FImpl->listener.Port();
}

void Service::Drain() {
    Impl &impl = *FImpl;
    if (impl.drained)
        return;
    impl.drained = true;
    impl.stopping = true;
    impl.listener.Close();
    for (const auto &session : impl.connections.Open())
        session->StopIfIdle();
    impl.connections.WaitUntilNone(impl.config.upstreamTimeout + std::chrono::seconds(3));
    impl.work.reset();
    impl.loop.stop();
    for (std::thread &thread : impl.threads)
        thread.join();
    impl.threads.clear();
    impl.watcher.reset();
    impl.catalogue.reset();
    // Transfers still running hold their sessions: end them while the
    // io_context that owns the sockets is still there.
    impl.upstream.reset();
    impl.ranges.reset();
}

} // namespace service
