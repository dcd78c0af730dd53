#pragma once

#include <string>

namespace sysio {

// The German text of an errno value for a user's message ("keine Berechtigung");
// the C library's own text for the rare ones. Never throws but bad_alloc.
std::string SystemErrorText(int error);

} // namespace sysio
