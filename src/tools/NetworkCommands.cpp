// Running any command line, the network ones included: what the network
// program (and tests in-process) call. The offline commands run as in the
// offline program.

#include "Audit.h"
#include "CommandLine.h"

#include "http/Curl.h"

namespace indextool {

namespace {

int RunNetworkCommand(const Invocation &invocation) {
    if (http::GlobalInitOnce() != CURLE_OK)
        throw ToolError(ExitNetwork, "libcurl nicht einsatzbereit.");
    switch (invocation.command) {
    case Command::Download: {
        MakeParentFolder(invocation.index);
        FetchOptions download = invocation.fetch;
        download.index = invocation.index;
        download.kind = invocation.kind;
        return RunDownload(download);
    }
    case Command::Refresh: {
        FetchOptions refresh = invocation.fetch;
        refresh.index = invocation.index; // the kind is the old index's
        return RunRefresh(refresh);
    }
    default: // an audit by range look-ups
        return RunAudit(invocation.audit);
    }
}

} // namespace

int Run(const Invocation &invocation) {
    if (!NeedsNetwork(invocation))
        return RunOffline(invocation);
    return RunReported([&] { return RunNetworkCommand(invocation); });
}

} // namespace indextool
