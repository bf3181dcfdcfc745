// The installation's contract (vamo mode with a container id): read once at start-up from the
// container document, kept in a small cache file so that a restart does not need CouchDB for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tamsor::contract {

inline constexpr std::string_view DEFAULT_CACHE_PATH = "./contract.json";

struct ContractError {
    std::string error;
    const std::string& message() const { return error; }
};

struct CacheEntry {
    std::string container_id;
    std::string contract;
    bool operator==(const CacheEntry&) const = default;
};

// The cache file's exact text: four lines, two-space indent, no line break at the end.
std::string render_cache(const CacheEntry& entry);
// Nothing unless the text is exactly one JSON object with both members as strings.
std::optional<CacheEntry> parse_cache(std::string_view text);

// The cached contract when the file names this container id; nothing otherwise.
std::optional<std::string> load_contract_cache(const std::string& path,
                                               std::string_view container_id);
// Failures are logged, never returned: the fetched contract is used all the same.
void store_contract_cache(const std::string& path, std::string_view container_id,
                          std::string_view contract);

// GET base/containers_db/enc(container_id) with a client of its own, without a time-out.
boost::asio::awaitable<std::expected<std::string, ContractError>> fetch_contract(
    std::string_view base_url, std::string_view containers_db, std::string_view container_id);

// The cache when it names this container, otherwise a fetch followed by a cache write.
boost::asio::awaitable<std::expected<std::string, ContractError>> obtain_contract(
    std::string_view base_url, std::string_view containers_db, std::string_view container_id,
    const std::string& cache_path);

}  // namespace tamsor::contract
