#pragma once

// The service's answers, built without a socket: a parsed request head in,
// an answer out, handed to `send` (at once, or after the network has
// answered). The session reads and writes; these decide what is said.

#include "BreachCatalogue.h"
#include "FailureNotes.h"
#include "IndexSlot.h"
#include "Pools.h"
#include "RangeCache.h"
#include "RequestTarget.h"
#include "ServiceConfig.h"
#include "UpstreamPort.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <functional>
#include <string_view>

namespace service {

using Request = boost::beast::http::request<boost::beast::http::empty_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// An answer ready to write (its Content-Length and Connection set, the body
// empty for HEAD), and what the access log says of it.
struct Reply {
    Response response;
    Endpoint endpoint = Endpoint::Bad;
    std::string_view source = "none"; // index, upstream, cache, catalogue or none
};

// Receives a request's one reply, from any thread.
using Send = std::function<void(Reply)>;
// Runs a step on one of the server's threads, from any thread.
using Resume = std::function<void(std::function<void()>)>;

// Everything the handlers answer from; owned by the service and alive
// longer than any request. The handlers only read the configuration.
struct Sources {
    const ServiceConfig &config;
    const HostPolicy &hosts;
    const IndexSlot &sha1;
    const IndexSlot &ntlm;
    RangeCache *ranges;         // null: password look-ups over the network are off
    BreachCatalogue *catalogue; // null: no catalogue (no folder to keep it in)
    UpstreamPort &accounts;
    FailureNotes &failures;
    BufferPool &buffers;
    PadRandomPool &randoms;
    // Set while the service drains: answers close their connection.
    const std::atomic<bool> &stopping;
    // Where the step after a network answer runs: the network's thread only
    // hands the answer on (UpstreamPort::Get).
    Resume resume;
};

// Answers one request whose head was read whole and that has no body.
// Refuses it first when its framing, Host, Origin or Sec-Fetch-Site say so
// (Vet), then routes it. `send` runs exactly once: during the call for what
// the index or the configuration answers, later, through `resume`, for what
// needs the network. A failure while answering (a damaged bucket, no memory)
// is noted in the log and answered 500, unless a reply was handed to `send`
// before it: a `send` that throws has still taken its reply, and nothing
// follows it.
void Respond(const Request &request, const Sources &sources, Send send);

// Requests that are not read whole. All of them close the connection.
enum class BadRead {
    Late,         // not fully arrived within the request time: 408
    HeadTooLarge, // over the header limit: 400
    Malformed,    // what the HTTP parser refuses: 400
    BodyFollows,  // a body, which no endpoint takes: 400
};
// `head`: the request is a HEAD one (no body in the answer).
Reply RespondToBadRead(BadRead what, bool head = false);

} // namespace service
