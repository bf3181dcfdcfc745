// The command line's pure parts: the settings file, the backup's manifest and its checks, the
// restore's batches, the progress text and the status summary.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "ctl/backup.hpp"
#include "ctl/commands.hpp"
#include "ctl/env_file.hpp"
#include "ctl/progress.hpp"
#include "mqtt/client.hpp"

using namespace tamsor;
using namespace tamsor::ctl;

namespace {

// Each case must either parse to exactly these assignments in this order or fail with exactly this
// message. The cases pin these rules: lines starting with # or ; and blank lines are skipped.
// Spaces around the name, the = and the value are trimmed. Double quotes honour \" escapes, while
// single quotes keep backslashes as written. CRLF endings and a last line without a newline are
// accepted. Errors carry a 1-based line number.
TEST(EnvFile, ReadsTheUnitsSyntax) {
    struct Case {
        const char* text;
        std::vector<EnvAssignment> want;
        const char* error;  // nullptr: parses
    };
    // A repeated name keeps its first position but takes the last value, as the PORT case shows.
    // Text after a closing quote counts as an unterminated quote.
    const Case cases[] = {
        {"# comment\n; other comment\n\n  A=1\nB = two words  \n", {{"A", "1"}, {"B", "two words"}}, nullptr},
        {"P=\"a \\\"q\\\" b\"\nS='x \\n y'\n", {{"P", "a \"q\" b"}, {"S", "x \\n y"}}, nullptr},
        {"URL=http://u:p%40ss@h:5984/?a=b\n", {{"URL", "http://u:p%40ss@h:5984/?a=b"}}, nullptr},
        {"EMPTY=\nLAST=no newline", {{"EMPTY", ""}, {"LAST", "no newline"}}, nullptr},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, nullptr},
        // Assigned twice: the last value counts, as for the service's unit.
        {"PORT=1883\nHOST=h\nPORT=8883\n", {{"PORT", "8883"}, {"HOST", "h"}}, nullptr},
        {"A=1\njust words\n", {}, "line 2: expected NAME=VALUE"},
        {"1A=x\n", {}, "line 1: expected NAME=VALUE"},
        {"=x\n", {}, "line 1: expected NAME=VALUE"},
        {"Q=\"open\n", {}, "line 1: unterminated quote"},
        {"Q='a' b\n", {}, "line 1: unterminated quote"},
    };
    for (const auto& c : cases) {
        auto got = parse_env_file(c.text);
        if (c.error) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text << got.error();
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
}

// Byte i is seed + 7·i modulo 256: seed 1 gives 1, 8, 15, … and wraps to 4 at i = 37. Distinct
// seeds give distinct contents and so distinct digests, and 498 is the only length a manifest
// accepts.
Bytes template_bytes(std::uint8_t seed) {
    Bytes b(498);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Writing and then reading must give back an equal Manifest, a null user included. A slot file is
// named by its number alone, zero-padded to four digits.
TEST(Manifest, RoundTripsAndNamesFilesBySlotAlone) {
    Manifest m;
    m.created = "2026-12-14T04:00:00Z";
    m.slots = {{0, 498, sha256_hex(template_bytes(1)), "ada"},
               {2999, 498, sha256_hex(template_bytes(2)), std::nullopt}};
    auto text = write_manifest(m);
    auto back = read_manifest(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(slot_file_name(7), "slot-0007.tpl");
    EXPECT_EQ(sha256_hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Manifest, RefusesWhatItCannotTrust) {
    const std::string digest(64, 'a');
    // manifest wraps slot objects in a valid version-1 header, and slot builds an otherwise valid
    // entry, so each case breaks just one field.
    auto manifest = [&](const std::string& slots) {
        return R"({"format":"zelvo-tamsor-backup","version":1,"created":"x","slots":[)" + slots + "]}";
    };
    auto slot = [&](const std::string& number, const std::string& extra = "") {
        return R"({"slot":)" + number + R"(,"length":498,"sha256":")" + digest + "\"" + extra + "}";
    };
    struct Case {
        std::string text;
        const char* error_part;
    };
    const Case cases[] = {
        {"not json", "not JSON"},
        {R"({"format":"other","version":1,"slots":[]})", "not a zelvo-tamsor-backup manifest"},
        {R"({"format":"zelvo-tamsor-backup","version":2,"slots":[]})", "unsupported manifest version"},
        {manifest(slot("3000")), "slots[0]: `slot` must be a slot number below 3000"},
        {manifest(slot("-1")), "slots[0]: `slot`"},
        {manifest(slot("4") + "," + slot("4")), "slots[1]: slot 4 appears twice"},
        {manifest(R"({"slot":1,"length":498,"sha256":"ABC"})"), "`sha256` must be 64 lower-case hex digits"},
        {manifest(slot("1", R"(,"user":"")")), "`user` must be a user id or null"},
        {manifest(slot("1", R"(,"user":5)")), "`user` must be a user id or null"},
        {manifest(R"({"slot":1,"length":10,"sha256":")" + digest + "\"}"), "`length` must be 498"},
        {manifest(R"({"slot":1,"length":499,"sha256":")" + digest + "\"}"), "`length` must be 498"},
    };
    // Only a substring is matched. Errors about one entry are prefixed with its index, so a
    // duplicate slot is reported at its second occurrence.
    for (const auto& c : cases) {
        auto got = read_manifest(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.text << " -> " << got.error();
    }
}

// A file one byte short also has the wrong digest, yet the expected problem is its length, so
// length is checked before the digest. One flipped bit at byte 100 keeps the length and is caught
// only by the digest. Each message starts with the slot's file name.
TEST(Manifest, SlotFileMustMatchLengthAndDigest) {
    const Bytes good = template_bytes(3);
    const ManifestSlot slot{12, good.size(), sha256_hex(good), "ada"};
    Bytes flipped = good;
    flipped[100] ^= 1;
    Bytes short_file(good.begin(), good.end() - 1);
    struct Case {
        std::optional<Bytes> file;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {good, std::nullopt},
        {std::nullopt, "slot-0012.tpl: missing or unreadable"},
        {short_file, "slot-0012.tpl: 497 bytes, the manifest says 498"},
        {flipped, "slot-0012.tpl: SHA-256 differs from the manifest"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_slot_file(slot, c.file), c.problem);
}

// Forty 498-byte entries in slots 0, 3, …, 117 cannot fit one 10240-byte message, so several
// payloads must come back. Each whole publish packet, including the 60-byte topic, must stay
// within the limit, and every entry must appear once, in input order.
TEST(SyncPayloads, FillEachMessageUpToTheLimitInOrder) {
    std::vector<RestoreEntry> entries;
    for (std::uint16_t i = 0; i < 40; ++i)
        entries.push_back({static_cast<std::uint16_t>(i * 3), template_bytes(static_cast<std::uint8_t>(i)),
                           i % 2 ? std::optional<std::string>("user-" + std::to_string(i)) : std::nullopt});
    const std::size_t topic = 60, limit = 10240;
    auto payloads = sync_payloads(entries, topic, limit);
    ASSERT_TRUE(payloads) << payloads.error();
    ASSERT_GT(payloads->size(), 1u);
    std::size_t next = 0;
    for (std::size_t b = 0; b < payloads->size(); ++b) {
        const auto& p = (*payloads)[b];
        EXPECT_LE(mqtt::publish_packet_size(topic, p.size()), limit);
        auto j = json::Json::parse(p);
        EXPECT_EQ(j["command"], "sync_templates");
        for (const auto& e : j["entries"]) {
            ASSERT_LT(next, entries.size());
            EXPECT_EQ(e["position"], entries[next].slot);
            // user_id is left out for entries without a user rather than written as null.
            EXPECT_EQ(e.contains("user_id"), entries[next].user.has_value());
            ++next;
        }
        // Greedy: the next batch's first entry would not have fitted in this one.
        if (b + 1 < payloads->size()) {
            // One byte for the separating comma plus this entry's serialized form must overflow
            // the limit, which shows the earlier batch was filled as far as it could go.
            auto first = json::Json::parse((*payloads)[b + 1])["entries"][0].dump();
            EXPECT_GT(mqtt::publish_packet_size(topic, p.size() + 1 + first.size()), limit);
        }
    }
    EXPECT_EQ(next, entries.size());

    // No entries yields no payloads rather than an error. An entry too big for a message on its
    // own is refused, naming its slot and the limit.
    std::vector<RestoreEntry> none;
    EXPECT_TRUE(sync_payloads(none, topic, limit)->empty());
    std::vector<RestoreEntry> huge{{5, Bytes(8000, 1), std::nullopt}};
    auto refused = sync_payloads(huge, topic, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "slot 5: one entry alone exceeds the 10240-byte message limit");
}

// At 750 of 3000 after 30 s, a 10-wide bar fills 2.5 cells, shown as 2. The rate is 750/30 =
// 25.0/s, and the 2250 left take 90 s, shown as 1m30s. Counts are right-aligned to the total's
// width. No time left shows at completion, and no rate for 0 done in 0 s. A zero total gives a
// full bar with the done count shown as 0. 4000 s is 1h 6m 40s, shown as 1h06m.
TEST(Progress, BarRateAndTimeLeft) {
    using S = std::chrono::duration<double>;
    EXPECT_EQ(progress_bar(0, 3000, S(0), 10), "[----------]    0/3000");
    EXPECT_EQ(progress_bar(750, 3000, S(30), 10), "[##--------]  750/3000  25.0/s  1m30s left");
    EXPECT_EQ(progress_bar(3000, 3000, S(100), 10), "[##########] 3000/3000  30.0/s");
    EXPECT_EQ(progress_bar(5, 0, S(1), 4), "[####] 0/0");
    EXPECT_EQ(short_duration(S(4000)), "1h06m");

    struct Case {
        std::size_t done, total;
        int tenth;
    };
    // tenth_reached floors 10·done/total: 299 of 3000 is still 0, 300 reaches 1 and 2999 is only
    // 9. A zero total counts as all ten tenths.
    for (const auto& c : {Case{0, 3000, 0}, Case{299, 3000, 0}, Case{300, 3000, 1}, Case{2999, 3000, 9},
                          Case{3000, 3000, 10}, Case{0, 0, 10}, Case{7, 7, 10}})
        EXPECT_EQ(tenth_reached(c.done, c.total), c.tenth) << c.done << "/" << c.total;
}

// 90061 s is one day plus 3661 s, shown as 1d 1h 1m with seconds dropped. A null enrolled count
// becomes a question mark with its reason. An unreachable CouchDB is shown in capitals without its
// null latency.
TEST(Status, SummaryReadsTheReplyAndShowsWhatIsMissing) {
    auto status = json::Json::parse(R"({"kind":"status","version":"0.1.0","mode":"normal","uptime_s":90061,
        "module":{"port":"/dev/ttyUSB0","baud":115200,"enrolled":null,"capacity":3000,"security_level":3},
        "couchdb":{"reachable":false,"latency_ms":null},"sync":{"uploading":true,"done":40,"total":300},
        "transport_errors":2,"session":"identify","retained_ignored":1})");
    EXPECT_EQ(format_status(status),
              "zelvo-tamsor 0.1.0 (normal mode), up 1d 1h 1m\n"
              "module     /dev/ttyUSB0 at 115200 baud, ? (module busy or silent) of 3000 slots used, "
              "security level 3\n"
              "couchdb    NOT reachable\n"
              "sync       uploading (40/300)\n"
              "session    identify\n"
              "errors     2 module commands in a row unanswered, 1 retained requests ignored\n");
}

}  // namespace
