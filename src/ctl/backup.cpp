/*
 * Turns a backup's manifest into JSON text and back, checks each slot file against what the
 * manifest says of it, and packs restore entries into `sync_templates` request payloads that each
 * fit one MQTT packet. write_manifest and read_manifest form a pair: what one writes the other
 * accepts, and slots come back in ascending order. check_slot_file uses sha256_hex and
 * slot_file_name, so a file's name and digest are derived the same way when a backup is written
 * and when it is checked. No function keeps state between calls.
 */
#include "ctl/backup.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "mqtt/client.hpp"

namespace tamsor::ctl {

// EVP_Digest writes `length` bytes (32 for SHA-256) into a buffer sized for any digest; each byte
// becomes two lower-case hex digits, giving the 64 characters read_manifest demands.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Zero-padded to four digits: slot 7 gives "slot-0007.tpl" and slot 2999 gives "slot-2999.tpl", so
// every slot below SLOT_COUNT has a name of the same length.
std::string slot_file_name(std::uint16_t slot) { return fmt::format("slot-{:04}.tpl", slot); }

std::string write_manifest(const Manifest& manifest) {
    // OrderedJson keeps keys in insertion order, so every manifest lists its members, and each
    // slot entry's members, in the order they are set here.
    json::OrderedJson slots = json::OrderedJson::array();
    for (const auto& s : manifest.slots) {
        json::OrderedJson entry;
        entry["slot"] = s.slot;
        entry["file"] = slot_file_name(s.slot);
        entry["length"] = s.length;
        entry["sha256"] = s.sha256;
        // An unknown owner is written as an explicit null, which read_manifest treats the same as
        // an absent `user`.
        entry["user"] = s.user ? json::OrderedJson(*s.user) : json::OrderedJson(nullptr);
        slots.push_back(std::move(entry));
    }
    json::OrderedJson out;
    out["format"] = MANIFEST_FORMAT;
    out["version"] = MANIFEST_VERSION;
    out["created"] = manifest.created;
    out["slots"] = std::move(slots);
    return out.dump(2) + "\n";
}

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected("not JSON: " + parsed.error().message);
    const json::Json& j = *parsed;
    if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
    // An absent member and a member that is not a string both give nullopt, so a numeric `format`
    // fails the comparison below just as a missing one does.
    auto text_member = [&](const char* name) -> std::optional<std::string> {
        auto it = j.find(name);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (text_member("format") != MANIFEST_FORMAT)
        return std::unexpected(fmt::format("not a {} manifest", MANIFEST_FORMAT));
    auto version = j.find("version");
    // The version must be an integer equal to MANIFEST_VERSION; a string "1" or a float is
    // refused.
    if (version == j.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != MANIFEST_VERSION)
        return std::unexpected(fmt::format("unsupported manifest version (this tool reads {})",
                                           MANIFEST_VERSION));
    Manifest manifest;
    // `created` is not required; it becomes empty when missing or not a string.
    manifest.created = text_member("created").value_or("");
    auto slots = j.find("slots");
    if (slots == j.end() || !slots->is_array())
        return std::unexpected(std::string("`slots` is missing or not an array"));
    std::set<std::uint16_t> seen;
    for (std::size_t i = 0; i < slots->size(); ++i) {
        const json::Json& e = (*slots)[i];
        auto bad = [i](std::string_view what) {
            return std::unexpected(fmt::format("slots[{}]: {}", i, what));
        };
        if (!e.is_object()) return bad("not an object");
        auto slot = e.find("slot");
        // is_number_unsigned refuses negative numbers, and the bound against SLOT_COUNT makes the
        // later narrowing to uint16_t lossless.
        if (slot == e.end() || !slot->is_number_unsigned() || slot->get<std::uint64_t>() >= SLOT_COUNT)
            return bad(fmt::format("`slot` must be a slot number below {}", SLOT_COUNT));
        auto length = e.find("length");
        // Restored templates go to the module, which takes its own size and nothing else.
        if (length == e.end() || !length->is_number_unsigned() ||
            length->get<std::uint64_t>() != TEMPLATE_SIZE)
            return bad(fmt::format("`length` must be {}, the size of a template", TEMPLATE_SIZE));
        auto digest = e.find("sha256");
        // Only lower-case digits pass, so the stored digest compares as plain text against
        // sha256_hex's output.
        if (digest == e.end() || !digest->is_string() || digest->get<std::string>().size() != 64 ||
            !std::ranges::all_of(digest->get<std::string>(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            return bad("`sha256` must be 64 lower-case hex digits");
        ManifestSlot s;
        s.slot = static_cast<std::uint16_t>(slot->get<std::uint64_t>());
        s.length = length->get<std::size_t>();
        s.sha256 = digest->get<std::string>();
        // An absent or null `user` leaves the owner unknown; an empty string is refused rather
        // than taken as an owner.
        if (auto user = e.find("user"); user != e.end() && !user->is_null()) {
            if (!user->is_string() || user->get<std::string>().empty())
                return bad("`user` must be a user id or null");
            s.user = user->get<std::string>();
        }
        // Duplicates are caught only after the entry's own fields passed, so a repeated slot with
        // a bad digest reports the digest.
        if (!seen.insert(s.slot).second) return bad(fmt::format("slot {} appears twice", s.slot));
        manifest.slots.push_back(std::move(s));
    }
    // Restores ascending order even when the file lists slots out of order.
    std::ranges::sort(manifest.slots, {}, &ManifestSlot::slot);
    return manifest;
}

std::optional<std::string> check_slot_file(const ManifestSlot& slot,
                                           const std::optional<Bytes>& file_bytes) {
    const std::string name = slot_file_name(slot.slot);
    // Checks run from cheapest to dearest: a wrong size is reported without hashing the file.
    if (!file_bytes) return fmt::format("{}: missing or unreadable", name);
    if (file_bytes->size() != slot.length)
        return fmt::format("{}: {} bytes, the manifest says {}", name, file_bytes->size(), slot.length);
    if (sha256_hex(*file_bytes) != slot.sha256)
        return fmt::format("{}: SHA-256 differs from the manifest", name);
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> sync_payloads(
    std::span<const RestoreEntry> entries, std::size_t topic_length, std::size_t packet_limit) {
    constexpr std::string_view head = R"({"command":"sync_templates","entries":[)";
    constexpr std::string_view tail = "]}";
    std::vector<std::string> payloads;
    std::string current;
    // Measures a payload with the MQTT client's own packet-size formula, so the topic and packet
    // overhead are counted along with the JSON text.
    auto fits = [&](std::size_t payload_length) {
        return mqtt::publish_packet_size(topic_length, payload_length) <= packet_limit;
    };
    for (const auto& entry : entries) {
        json::OrderedJson e;
        e["position"] = entry.slot;
        e["template"] = base64::encode(entry.template_);
        if (entry.user) e["user_id"] = *entry.user;
        std::string element = e.dump();
        // An entry too large even alone in a payload fails the whole call before any payload is
        // returned.
        if (!fits(head.size() + element.size() + tail.size()))
            return std::unexpected(
                fmt::format("slot {}: one entry alone exceeds the {}-byte message limit",
                            entry.slot, packet_limit));
        // Greedy packing: when the open payload plus a comma, this element and the tail would
        // overflow, the open payload is closed and the element starts a new one. With a limit that
        // takes two elements but not three, the third entry closes a payload of two and opens the
        // next.
        if (!current.empty() && !fits(current.size() + 1 + element.size() + tail.size())) {
            payloads.push_back(current + std::string(tail));
            current.clear();
        }
        // An empty `current` means a new payload, which begins with the head; otherwise a comma
        // separates elements.
        current += current.empty() ? std::string(head) : std::string(",");
        current += element;
    }
    // No entries give no payloads at all.
    if (!current.empty()) payloads.push_back(current + std::string(tail));
    return payloads;
}

}  // namespace tamsor::ctl
