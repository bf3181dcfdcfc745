#pragma once

#include <string>
#include <string_view>

namespace tamsor::url {

// The URL with any user-info (user name and password) removed, for logs and error texts:
// credentials never leave the process except in the authorization header.
std::string redact_userinfo(std::string_view url);

// For a URL that could not be read as one (or reads without a host): its parts are unknown, so
// everything from the scheme's "//" (or the start) up to the last '@' goes, whatever the password
// held. More than the credentials may go, never a character of them.
std::string redact_possible_userinfo(std::string_view url);

// Removes every trailing '/'.
std::string_view trim_trailing_slashes(std::string_view url);

}  // namespace tamsor::url
