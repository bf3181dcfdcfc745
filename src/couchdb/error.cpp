/*
 * Turns an HTTP status code into display text: the number and its reason phrase, such as "404 Not
 * Found".
 */
#include "couchdb/error.hpp"

#include <boost/beast/http/status.hpp>

namespace tamsor::couchdb {

std::string status_text(unsigned status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    // A code Beast has no phrase for is shown as the bare number.
    if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace tamsor::couchdb
