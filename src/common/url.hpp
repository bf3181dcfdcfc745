#pragma once

#include <string>
#include <string_view>

namespace tamsor::url {

// The URL with any user-info (user name and password) removed, for logs and error texts:
// credentials never leave the process except in the authorization header.
std::string redact_userinfo(std::string_view url);

// Removes every trailing '/'.
std::string_view trim_trailing_slashes(std::string_view url);

}  // namespace tamsor::url
