/*
 * Obtains the contract string for one container, trying a local cache file before a CouchDB fetch.
 * obtain_contract calls load_contract_cache first. That function accepts the file only when it is
 * valid UTF-8, parses as one object with string container_id and contract members, and names the
 * requested container. Otherwise fetch_contract reads the container document, and
 * store_contract_cache writes the result back in the fixed layout of render_cache. Cache problems
 * lead only to a fetch or a logged warning, while fetch problems become a ContractError.
 */
#include "contract/contract.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "couchdb/client.hpp"

namespace tamsor::contract {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "tamsor::contract";

std::unexpected<ContractError> fail(std::string text) {
    return std::unexpected(ContractError{std::move(text)});
}

// Goes through the JSON library's dump so that quotes, backslashes and control characters in the
// values come out escaped.
std::string json_string(std::string_view s) { return json::dump(json::Json(std::string(s))); }

}  // namespace

// The layout is written out by hand, so it is fixed. For example, container_id "c1" and contract
// "k" give an opening brace line, two member lines with a two-space indent, and a closing brace
// with no final line break.
std::string render_cache(const CacheEntry& entry) {
    return "{\n  \"container_id\": " + json_string(entry.container_id) +
           ",\n  \"contract\": " + json_string(entry.contract) + "\n}";
}

std::optional<CacheEntry> parse_cache(std::string_view text) {
    // Both names are passed so that a file repeating either member is refused, instead of one of
    // the two copies being used.
    auto parsed = couchdb::parse_document(text, {"container_id", "contract"});
    if (!parsed) return std::nullopt;
    auto obj = json::as_object(*parsed);
    if (!obj) return std::nullopt;
    // Both members are read before error() is checked, so one check covers either member being
    // missing or not a string.
    json::DocReader r(**obj);
    CacheEntry entry;
    entry.container_id = r.req_string("container_id");
    entry.contract = r.req_string("contract");
    if (r.error()) return std::nullopt;
    return entry;
}

std::optional<std::string> load_contract_cache(const std::string& path,
                                               std::string_view container_id) {
    // Binary mode keeps the bytes exactly as written, so the UTF-8 check sees the file's real
    // content.
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file is treated the same as having no cache, and the caller fetches.
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(buffer).str();
    if (!text::is_valid_utf8(text)) return std::nullopt;

    auto entry = parse_cache(text);
    if (!entry) return std::nullopt;
    // A cache for another container is not used. The fetch that follows in obtain_contract
    // overwrites it.
    if (entry->container_id == container_id) {
        TLOG_INFO(kTarget, "contract loaded from cache", log::kv("contract", entry->contract),
                  log::kv("cache", path));
        return std::move(entry->contract);
    }
    TLOG_WARN(kTarget, "cache stale, refetching", log::kv("cached", entry->container_id),
              log::kv("current", container_id));
    return std::nullopt;
}

void store_contract_cache(const std::string& path, std::string_view container_id,
                          std::string_view contract) {
    std::filesystem::path file(path);
    // A bare file name has no parent to create. For a nested path the directories are created
    // first, and any failure is left for fopen below to report.
    if (file.has_parent_path()) {
        std::error_code ignored;  // a failure shows up when the file is written
        std::filesystem::create_directories(file.parent_path(), ignored);
    }
    std::string text = render_cache({std::string(container_id), std::string(contract)});

    std::string error;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // errno is captured right after fwrite, before fclose can change it. A failing fclose,
        // such as a flush that loses buffered data, replaces it only when the write itself
        // succeeded, so the first failure is the one logged.
        int write_errno = errno;
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            write_errno = errno;
        }
        if (!ok) error = std::strerror(write_errno);
    } else {
        error = std::strerror(errno);
    }
    // Write failures are logged and then dropped. The caller goes on with the contract it already
    // has.
    if (!error.empty()) {
        TLOG_WARN(kTarget, "failed to write contract cache", log::kv("error", error));
        return;
    }
    TLOG_INFO(kTarget, "contract cached", log::kv("cache", path), log::kv("contract", contract));
}

asio::awaitable<std::expected<std::string, ContractError>> fetch_contract(
    std::string_view base_url, std::string_view containers_db, std::string_view container_id) {
    // Each call creates a client of its own, so an invalid base URL comes back here as the
    // client's creation error text.
    auto client = couchdb::CouchClient::create(base_url);
    if (!client) co_return fail(std::move(client.error()));
    // Encoded like any document id, so that "/", "?" or "#" in an id cannot address another
    // resource.
    std::string target = couchdb::document_path(containers_db, container_id);
    TLOG_INFO(kTarget, "fetching contract from CouchDB", log::kv("url", (*client)->display_url(target)));

    auto r = co_await (*client)->request(http::verb::get, std::move(target));
    if (!r) co_return fail(std::move(r.error()));
    // A non-success status is reported with the server's status and text, and this check comes
    // before the body's read error is looked at.
    if (!r->success())
        co_return fail(fmt::format("container {}: {} {}", container_id,
                                   couchdb::status_text(r->status), r->text()));
    if (r->body_error) co_return fail(couchdb::body_read_error(*r->body_error));

    // `ContainerDoc`: only `contract` is read.
    auto parsed = couchdb::parse_document(r->body, {"contract"});
    // Only contract is checked for duplicates. Other members of the container document are
    // accepted as they come.
    if (!parsed) co_return fail(couchdb::decoding_error(parsed.error()));
    auto obj = json::as_object(*parsed, "struct ContainerDoc");
    if (!obj) co_return fail(couchdb::decoding_error(obj.error()));
    auto contract = json::opt_string(**obj, "contract");
    // opt_string separates a member of the wrong type (an error) from an absent member (an empty
    // optional). The absent case gets its own message naming the container.
    if (!contract) co_return fail(couchdb::decoding_error(contract.error()));
    if (!*contract) co_return fail(fmt::format("container {} has no 'contract' field", container_id));
    co_return std::move(**contract);
}

asio::awaitable<std::expected<std::string, ContractError>> obtain_contract(
    std::string_view base_url, std::string_view containers_db, std::string_view container_id,
    const std::string& cache_path) {
    // The cache is checked before any network work, so a start-up with a matching cache file never
    // contacts CouchDB.
    if (auto cached = load_contract_cache(cache_path, container_id)) co_return std::move(*cached);
    auto fetched = co_await fetch_contract(base_url, containers_db, container_id);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The cache is written only after a successful fetch, and a failed write does not affect the
    // contract returned.
    store_contract_cache(cache_path, container_id, *fetched);
    co_return std::move(*fetched);
}

}  // namespace tamsor::contract
