// lekmora-service: the local lookup service of Brenvik Lekmora.
#include "RequestLog.h"
#include "Service.h"
#include "ServiceConfig.h"
#include "http/Curl.h"

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Every connection is a descriptor: the soft limit (often 1,024) goes up to
// the hard one, which the service's unit sets. The service caps its
// connections below whatever limit it ends up with.
void RaiseFileLimit(service::RequestLog &log) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        log.Note("Grenze offener Dateien von " + std::to_string(before) + " auf " +
                 std::to_string(limit.rlim_max) + " angehoben.");
    else
        log.Note("Grenze offener Dateien bleibt bei " + std::to_string(before) +
                 " (Anheben nicht erlaubt).");
}

} // namespace

int main(int argc, char **argv) {
    service::CommandLine command = service::ParseCommandLine(argc, argv);
    if (command.exit) {
        std::fputs(command.message.c_str(), command.exitCode == 0 ? stdout : stderr);
        return command.exitCode;
    }
    if (http::GlobalInitOnce() != CURLE_OK) {
        std::fputs("libcurl lässt sich nicht einrichten.\n", stderr);
        return 1;
    }

    // SIGTERM and SIGINT are taken by sigwait below, never by a thread of the
    // server: every thread started from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    service::RequestLog log;
    RaiseFileLimit(log);
    try {
        service::Service server(command.config, log);
        server.Start();
        log.Note("lekmora-service lauscht auf " + command.config.listenAddress + ":" +
                 std::to_string(server.Port()));
        int signal = 0;
        sigwait(&stopSignals, &signal);
        log.Note("Signal erhalten: laufende Anfragen werden beendet.");
        server.Drain();
    } catch (const service::ConfigError &error) {
        log.Note(error.what());
        return 2;
    }
    log.Note("lekmora-service beendet.");
    return 0;
}
