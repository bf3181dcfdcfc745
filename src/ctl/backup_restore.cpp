// `backup` and `restore`: the module's templates to a folder and back, checked by digest on
// both ends.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "couchdb/client.hpp"
#include "ctl/backup.hpp"
#include "ctl/commands.hpp"
#include "ctl/progress.hpp"
#include "mqtt/service_side.hpp"
#include "storage/couchdb_storage.hpp"
#include "transport/codec.hpp"

namespace tamsor::ctl {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// The module's answer to reading a slot that holds nothing.
bool is_empty_slot(const Reply& reply) { return !reply.ok && reply.nack == "IsNotUsed"; }

// Who owns which slot, from the enrollment database; the error says why it could not be read.
awaitable<std::expected<std::map<std::uint16_t, std::string>, std::string>> read_owners(
    const Settings& settings) {
    couchdb::CouchClient::Options options;
    options.timeout = settings.timeout;
    auto client = couchdb::CouchClient::create(settings.couchdb_url, options);
    if (!client) co_return std::unexpected(client.error());
    auto body = co_await couchdb::query(**client, settings.couchdb_db, storage::hydrate_query());
    if (!body) co_return std::unexpected(couchdb::backend_text(body.error()));
    std::map<std::uint16_t, std::string> owners;
    auto read = json::read_find_docs(*body, [&owners](json::Json&& value) {
        if (auto doc = storage::read_enrollment_doc(value))
            owners[doc->n] = doc->id;
        else if (auto old = storage::read_position_doc(value))
            owners[old->position] = old->id;
    });
    if (!read) co_return std::unexpected(couchdb::decoding_error(read.error()));
    co_return owners;
}

std::optional<Bytes> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The backup's folder, held open: every file is made relative to it, new (O_EXCL), never
// through a symbolic link someone planted in it (O_NOFOLLOW), readable by the owner alone:
// templates are biometric data.
class BackupFolder {
public:
    // The folder ready to take a backup (created 0700, an older backup in it removed), or the
    // exit status and why not.
    static std::expected<BackupFolder, std::pair<Exit, std::string>> prepare(const fs::path& dir,
                                                                             bool force) {
        std::error_code ec;
        if (fs::exists(dir, ec) && !fs::is_empty(dir, ec) && !force)
            return std::unexpected(std::pair(
                Exit::Usage,
                fmt::format("{} is not empty (add --force to replace the backup in it)", dir.string())));
        auto failed = [&](std::string_view what, int error) {
            return std::unexpected(std::pair(
                Exit::Failed, fmt::format("cannot {} {}: {}", what, dir.string(), std::strerror(error))));
        };
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed("create", errno);
        BackupFolder folder(dir, ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.fd_ < 0) return failed("open", errno);
        // The manifest goes first: a backup cut short has none and is never taken for a whole
        // one. unlinkat removes a link itself, never what it points to.
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(MANIFEST_FILE) || name.starts_with("slot-"))
                if (::unlinkat(folder.fd_, name.c_str(), 0) != 0 && errno != ENOENT)
                    return failed(fmt::format("remove {} from", name), errno);
        }
        if (ec) return failed("read", ec.value());
        return folder;
    }

    BackupFolder(BackupFolder&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
    BackupFolder& operator=(BackupFolder&&) = delete;
    ~BackupFolder() {
        if (fd_ >= 0) ::close(fd_);
    }

    const fs::path& path() const { return path_; }

    // Nothing on success; otherwise why the file could not be written.
    std::optional<std::string> write(const std::string& name, std::span<const std::uint8_t> bytes) {
        int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return describe(name, errno);
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                ::close(fd);
                return describe(name, error);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) return describe(name, errno);
        return std::nullopt;
    }

    // Written aside and renamed: the manifest is there whole or not at all, and only once the
    // templates it lists are on disk (one syncfs for them all instead of a flush per file).
    std::optional<std::string> save_manifest(const Manifest& manifest) {
        if (::syncfs(fd_) != 0) return describe(".", errno);
        const std::string temporary = std::string(MANIFEST_FILE) + ".part";
        const std::string text = write_manifest(manifest);
        if (auto failed = write(temporary, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                     text.size())))
            return failed;
        const std::string name(MANIFEST_FILE);
        if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0 || ::fsync(fd_) != 0)
            return describe(name, errno);
        return std::nullopt;
    }

private:
    BackupFolder(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string describe(const std::string& name, int error) const {
        return fmt::format("cannot write {}: {}", (path_ / name).string(), std::strerror(error));
    }

    fs::path path_;
    int fd_;
};

std::string utc_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// What a slot holds, from its `get_template` reply: the bytes, nothing for an empty slot, or the
// exit status once the failure was printed.
std::expected<std::optional<Bytes>, Exit> slot_contents(const Reply& reply, std::uint16_t slot) {
    if (is_empty_slot(reply)) return std::nullopt;
    if (!reply.ok) {
        fmt::print(stderr, "zelvo-tamsor-ctl: reading slot {} failed: {}: {}\n", slot, reply.code,
                   reply.message);
        return std::unexpected(Exit::Failed);
    }
    auto bytes = base64::decode(reply.result.value("template_b64", ""));
    if (!bytes) {
        fmt::print(stderr, "zelvo-tamsor-ctl: slot {}: the reply's template is not base64\n", slot);
        return std::unexpected(Exit::Failed);
    }
    return std::optional<Bytes>(std::move(*bytes));
}

// Given each slot read and what it holds: true to go on, false when no further slot needs
// reading (those already asked for still come), or the exit status once a failure was printed.
using SlotTaker = std::function<std::expected<bool, Exit>(std::uint16_t, std::optional<Bytes>)>;

// Reads `slots` in order, two requests in flight: the next one waits at the service while the
// module answers the last, so the module never waits for a round trip through the broker (an
// empty slot's exchange is 2 ms of wire time, about what the round trip costs). Nothing, or the
// exit status of the first failure.
awaitable<std::optional<Exit>> read_slots(Session& s, std::vector<std::uint16_t> slots, SlotTaker take) {
    constexpr std::size_t kInFlight = 2;
    std::deque<std::pair<std::uint16_t, std::string>> waiting;
    std::size_t next = 0;
    bool more = true;
    for (;;) {
        while (more && waiting.size() < kInFlight && next < slots.size()) {
            auto command = request("get_template", "position", slots[next]);
            auto sent = co_await s.post(std::move(command));
            if (!sent) co_return sent.error();
            waiting.emplace_back(slots[next++], std::move(*sent));
        }
        if (waiting.empty()) co_return std::nullopt;
        auto front = std::move(waiting.front());
        waiting.pop_front();
        auto reply = co_await s.collect(std::move(front.second), "get_template");
        if (!reply) co_return reply.error();
        auto contents = slot_contents(*reply, front.first);
        if (!contents) co_return contents.error();
        auto go_on = take(front.first, std::move(*contents));
        if (!go_on) co_return go_on.error();
        more = more && *go_on;
    }
}

}  // namespace

awaitable<Exit> run_backup(Session& s, fs::path dir, bool force) {
    auto folder = BackupFolder::prepare(dir, force);
    if (!folder) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {}\n", folder.error().second);
        co_return folder.error().first;
    }
    auto count = co_await s.call(request("enroll_count"));
    if (!count) co_return count.error();
    const std::size_t expected = count->value("count", std::size_t{0});

    std::map<std::uint16_t, std::string> owners;
    if (auto read = co_await read_owners(s.settings()); read) {
        owners = std::move(*read);
    } else {
        fmt::print(stderr,
                   "zelvo-tamsor-ctl: warning: the enrollment database could not be read ({}); the "
                   "backup names no owners\n",
                   read.error());
    }

    Manifest manifest;
    manifest.created = utc_now();
    Progress progress("backup", s.settings().terminal_out);
    progress.update(0, expected);
    std::vector<std::uint16_t> slots;
    if (expected > 0)
        for (std::uint32_t slot = 0; slot < SLOT_COUNT; ++slot) slots.push_back(static_cast<std::uint16_t>(slot));
    SlotTaker keep = [&](std::uint16_t position, std::optional<Bytes> bytes) -> std::expected<bool, Exit> {
        if (bytes) {
            if (auto failed = folder->write(slot_file_name(position), *bytes)) {
                progress.finish();
                fmt::print(stderr, "zelvo-tamsor-ctl: {}\n", *failed);
                return std::unexpected(Exit::Failed);
            }
            ManifestSlot entry{position, bytes->size(), sha256_hex(*bytes), std::nullopt};
            if (auto owner = owners.find(position); owner != owners.end()) entry.user = owner->second;
            manifest.slots.push_back(std::move(entry));
            progress.update(manifest.slots.size(), expected);
        }
        return manifest.slots.size() < expected;
    };
    auto failed = co_await read_slots(s, std::move(slots), keep);
    progress.finish();
    if (failed) co_return *failed;

    // The scan stops once it has found as many templates as the module counted: one written or
    // removed meanwhile would be missed without a word. The count again tells: a backup that
    // does not hold what the module held gets no manifest, so it is never restored as whole.
    auto recount = co_await s.call(request("enroll_count"));
    if (!recount) co_return recount.error();
    const std::size_t at_end = recount->value("count", std::size_t{0});
    if (at_end != expected || manifest.slots.size() != expected) {
        fmt::print(stderr,
                   "zelvo-tamsor-ctl: the module's templates changed during the backup: it counted {} "
                   "at the start and {} at the end, {} were read; no manifest was written (run the "
                   "backup again)\n",
                   expected, at_end, manifest.slots.size());
        co_return Exit::Failed;
    }

    if (auto failed = folder->save_manifest(manifest)) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {}\n", *failed);
        co_return Exit::Failed;
    }
    std::size_t owned = 0;
    for (const auto& e : manifest.slots) owned += e.user ? 1 : 0;
    fmt::print("backed up {} templates to {} ({} with their owner)\n", manifest.slots.size(),
               dir.string(), owned);
    co_return Exit::Ok;
}

awaitable<Exit> run_restore(Session& s, fs::path dir, bool dry_run) {
    // The whole backup is checked before anything is sent: a damaged one changes nothing.
    auto text = read_file(dir / MANIFEST_FILE);
    if (!text) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {} is missing or unreadable: not a backup, or one cut short\n",
                   (dir / MANIFEST_FILE).string());
        co_return Exit::Failed;
    }
    auto manifest = read_manifest(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!manifest) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {}: {}\n", (dir / MANIFEST_FILE).string(), manifest.error());
        co_return Exit::Failed;
    }
    std::vector<RestoreEntry> entries;
    std::vector<std::string> damage;
    for (const auto& slot : manifest->slots) {
        auto bytes = read_file(dir / slot_file_name(slot.slot));
        if (auto problem = check_slot_file(slot, bytes)) {
            damage.push_back(std::move(*problem));
            continue;
        }
        entries.push_back({slot.slot, std::move(*bytes), slot.user});
    }
    if (!damage.empty()) {
        for (const auto& d : damage) fmt::print(stderr, "zelvo-tamsor-ctl: {}\n", d);
        fmt::print(stderr, "zelvo-tamsor-ctl: the backup in {} is damaged: nothing was sent\n", dir.string());
        co_return Exit::Failed;
    }
    const std::string topic_bound = std::string(transport::topics::V2_REQUEST_PREFIX) +
                                    std::string(64, 'x');  // longer than any id the client makes
    auto payloads = sync_payloads(entries, topic_bound.size(), mqtt::MAX_PACKET_SIZE);
    if (!payloads) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {}\n", payloads.error());
        co_return Exit::Failed;
    }

    const bool terminal = s.settings().terminal_out;
    std::vector<std::uint16_t> slots;
    for (const auto& e : entries) slots.push_back(e.slot);
    if (dry_run) {
        std::size_t same = 0, empty = 0, differ = 0, i = 0;
        Progress progress("compare", terminal);
        SlotTaker compare = [&](std::uint16_t slot, std::optional<Bytes> now) -> std::expected<bool, Exit> {
            const auto& e = entries[i++];
            progress.update(i, entries.size());
            if (now && *now == e.template_) {
                ++same;
                return true;
            }
            ++(now ? differ : empty);
            progress.finish();
            fmt::print("slot {}: would {}{}\n", slot, now ? "overwrite the template there" : "write (empty now)",
                       e.user ? " for " + *e.user : "");
            return true;
        };
        auto failed = co_await read_slots(s, slots, compare);
        if (failed) {
            progress.finish();
            co_return *failed;
        }
        progress.finish();
        fmt::print("{} templates in the backup: {} unchanged, {} would be written, {} would be overwritten; "
                   "{} requests of sync_templates\n",
                   entries.size(), same, empty, differ, payloads->size());
        co_return Exit::Ok;
    }

    std::size_t unowned = 0;
    for (const auto& e : entries) unowned += e.user ? 0 : 1;
    if (unowned)
        fmt::print(stderr,
                   "zelvo-tamsor-ctl: warning: {} templates have no owner in the backup; the service "
                   "writes each only into a free slot or over its slot's owner's own template (the "
                   "others are reported as not written), and removes those left without an owner "
                   "at its next audit\n",
                   unowned);

    // Upload, batch by batch; the service's progress events count within a batch.
    std::set<std::uint16_t> failed;
    std::size_t sent = 0;
    Progress upload("restore", terminal);
    upload.update(0, entries.size());
    for (std::size_t b = 0; b < payloads->size(); ++b) {
        auto command = json::OrderedJson::parse((*payloads)[b]);
        const std::size_t in_batch = command["entries"].size();
        auto on_event = [&](std::string_view type, const json::Json& payload) {
            if (type == "sync_progress" && payload.value("total", std::size_t{0}) == in_batch)
                upload.update(sent + payload.value("done", std::size_t{0}), entries.size());
        };
        // An upload of the service's own (the watcher's, the start-up audit's) may be running:
        // it is asked again until it has ended, as long as the service answers.
        const auto give_up = std::chrono::steady_clock::now() + s.settings().timeout * 30;
        std::optional<json::Json> result;
        for (;;) {
            auto reply = co_await s.ask(command, on_event);
            if (!reply) {
                upload.finish();
                co_return reply.error();
            }
            if (reply->ok) {
                result = std::move(reply->result);
                break;
            }
            if (reply->code != "already-syncing" || std::chrono::steady_clock::now() > give_up) {
                upload.finish();
                fmt::print(stderr, "zelvo-tamsor-ctl: sync_templates failed: {}: {}\n", reply->code,
                           reply->message);
                co_return Exit::Failed;
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
            co_await pause.async_wait(asio::use_awaitable);
        }
        for (const auto& position : (*result)["failed"]) failed.insert(position.get<std::uint16_t>());
        sent += in_batch;
        upload.update(sent, entries.size());
    }
    upload.finish();

    // Every slot read back: only the module's own bytes prove the restore.
    std::vector<std::string> problems;
    Progress verify("verify", terminal);
    std::size_t i = 0;
    SlotTaker check = [&](std::uint16_t slot, std::optional<Bytes> now) -> std::expected<bool, Exit> {
        const auto& e = entries[i++];
        verify.update(i, entries.size());
        if (failed.contains(slot))
            problems.push_back(fmt::format("slot {}: not written (the service's log says why{})", slot,
                                           e.user ? "; is the slot or " + *e.user + " enrolled elsewhere?" : ""));
        else if (!now)
            problems.push_back(fmt::format("slot {}: empty after the restore", slot));
        else if (sha256_hex(*now) != sha256_hex(e.template_))
            problems.push_back(fmt::format("slot {}: reads back different from the backup", slot));
        return true;
    };
    auto unread = co_await read_slots(s, std::move(slots), check);
    if (unread) {
        verify.finish();
        co_return *unread;
    }
    verify.finish();
    for (const auto& p : problems) fmt::print(stderr, "zelvo-tamsor-ctl: {}\n", p);
    if (!problems.empty()) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {} of {} slots do not match the backup\n", problems.size(),
                   entries.size());
        co_return Exit::Failed;
    }
    fmt::print("restored {} templates from {}; every slot reads back as in the backup\n", entries.size(),
               dir.string());
    co_return Exit::Ok;
}

}  // namespace tamsor::ctl
