#pragma once

// What /health says: the sources as JSON (indexes, the network, the API key,
// the breach catalogue)
// without any secret: the key only as "there is one".

#include <optional>
#include <string>

namespace service {

struct Sources;

// The JSON object and a line break. `reachable`: the result of a look-up at
// the network service when /health?check=upstream asked for one. Takes the
// index slots' and the cache's locks briefly; throws only bad_alloc.
std::string HealthJson(const Sources &sources, std::optional<bool> reachable);

} // namespace service
