// A template backup as it lies on disk: one file per slot with the module's template bytes,
// and a manifest that says which slot each file came from, its length, its SHA-256 and, when
// the enrollment database could be read, whose it was. Pure: no I/O beyond the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace tamsor::ctl {

inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view MANIFEST_FORMAT = "zelvo-tamsor-backup";
inline constexpr int MANIFEST_VERSION = 1;
inline constexpr std::uint32_t SLOT_COUNT = 3000;

struct ManifestSlot {
    std::uint16_t slot = 0;
    std::size_t length = 0;
    std::string sha256;               // lower-case hex
    std::optional<std::string> user;  // none: not known when the backup was made
    bool operator==(const ManifestSlot&) const = default;
};

struct Manifest {
    std::string created;  // UTC, ISO 8601
    std::vector<ManifestSlot> slots;  // ascending slot order
    bool operator==(const Manifest&) const = default;
};

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// "slot-0042.tpl". Files are named by their slot alone: a manifest never chooses a path.
std::string slot_file_name(std::uint16_t slot);

std::string write_manifest(const Manifest& manifest);
// Checks the form: the format name and version, slots below 3000 and each slot once, digests
// of 64 hex digits. The error says what is wrong.
std::expected<Manifest, std::string> read_manifest(std::string_view text);

// What one slot's file holds next to what the manifest promises: nothing when it matches.
std::optional<std::string> check_slot_file(const ManifestSlot& slot,
                                           const std::optional<Bytes>& file_bytes);

struct RestoreEntry {
    std::uint16_t slot = 0;
    Bytes template_;
    std::optional<std::string> user;
};

// The `sync_templates` request payloads for the entries, in order, each as large as fits one
// MQTT publication of at most `packet_limit` bytes on a topic of `topic_length` characters.
// Fails when one entry alone does not fit.
std::expected<std::vector<std::string>, std::string> sync_payloads(
    std::span<const RestoreEntry> entries, std::size_t topic_length, std::size_t packet_limit);

}  // namespace tamsor::ctl
