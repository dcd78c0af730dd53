#pragma once

// The bridge from the window's version-2 account look-up to the live
// service's version 3: the request address and the answer's translation.

#include <optional>
#include <string>
#include <string_view>

namespace service {

// "<base>breachedaccount/<escaped address>?truncateResponse=false"
std::string AccountUrl(std::string_view base, std::string_view address);

// The version-3 list of breaches as the window reads version 2: every member
// as it comes, in its order, except "LogoPath", which becomes "LogoType" with
// the file extension of the path ("png"). Nothing when the body is not a
// JSON array of objects in UTF-8.
std::optional<std::string> TranslateBreaches(std::string_view v3Body);

// "png" for ".../Adobe.png?x=1"; empty when the last path segment has no
// extension.
std::string LogoTypeOf(std::string_view logoPath);

} // namespace service
