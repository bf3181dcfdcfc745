#include "common/url.hpp"

namespace tamsor::url {

std::string redact_userinfo(std::string_view url) {
    auto scheme_end = url.find("://");
    std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // As RFC 3986 reads it: the user-info ends at the last '@' of the authority, which ends at
    // the first '/', '?' or '#'.
    auto authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    auto at = url.substr(0, authority_end).rfind('@');
    // A password written with a raw '/', '?' or '#' ends that authority early and leaves its
    // '@' further on: then everything up to the last '@' goes, at worst a little more than the
    // credentials, never a character of them.
    if (at == std::string_view::npos || at < authority) at = url.rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(url);
    std::string out(url.substr(0, authority));
    out.append(url.substr(at + 1));
    return out;
}

std::string redact_possible_userinfo(std::string_view url) {
    auto at = url.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    // Only a "//" before that '@' can open an authority; without one the whole start could be
    // "user:password" (a scheme-less "u:p@h" reads as scheme "u").
    auto scheme_end = url.substr(0, at).find("://");
    std::string out(scheme_end == std::string_view::npos ? std::string_view()
                                                         : url.substr(0, scheme_end + 3));
    out.append(url.substr(at + 1));
    return out;
}

std::string_view trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

}  // namespace tamsor::url
