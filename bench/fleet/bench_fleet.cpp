// A fleet of boards on one CouchDB-compatible server, as a site runs them: every board has its
// own service process, broker, module (simulated at 115200 baud on the wire) and enrollment
// database; all of them share the templates and the users databases. For each fleet size:
//   - restart storm: every service started at once; time to "subscribed" and to the end of the
//     start-up audit, and what each board asked of CouchDB on the way;
//   - idle cost: CouchDB requests per board per minute, and how many of them wait for an
//     answer at once (the template watcher's long poll);
//   - propagation: a newcomer (a person document, then a template) written to the shared
//     store, until it sits on every board's module; then people disabled in the users database,
//     until their slot is empty on every module. What each board asked of CouchDB per change,
//     and the server's CPU per change.
// Each board holds 2900 people rather than the module's full 3000, so that newcomers find free
// slots. The shared store holds 10 000 template documents once the newcomers are in: the
// service reads at most 10 000 of them, disabled ones included, so it is seeded with 10 000 less
// the newcomers. The people no board has are disabled, so that every board reads them and
// leaves them off its module.
// A small counting TCP proxy between each service and the server tells the boards' CouchDB
// traffic apart. Figures are printed beside their goals; nothing is asserted.
//
//   TAMSOR_POUCHDB_SERVER=.../pouchdb-server nice -n 19 bench_fleet [--boards 1,5,10,20,50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "../proc_stats.hpp"
#include "../seed_data.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "module_sim.hpp"
#include "mqtt/mosquitto_fixture.hpp"
#include "service/service_process.hpp"
#include "support/pouchdb_server.hpp"

using namespace tamsor;
using namespace std::chrono_literals;
using bench_proc::cpu_seconds;
using bench_proc::loadavg;
using bench_proc::proc_stat;
using Clock = std::chrono::steady_clock;
using testing::MosquittoBroker;
using testing::ServiceProcess;

namespace {

constexpr int kPeople = 2900;       // enrolled at every board
constexpr int kNewcomers = 10;
constexpr int kTemplates = 10000 - kNewcomers;  // seeded in the shared store; beyond kPeople disabled
constexpr auto kStormBound = 300s;
constexpr auto kIdleSettle = 5s;
constexpr auto kIdleWindow = 60s;
constexpr int kDisabled = 5;
constexpr auto kPropagationBound = 60s;
// The goals: p95 of a change on every module, at 20 and at 50 boards; what one change may cost
// each board and the server; the idle cost of the two feeds.
constexpr double kPropagationGoal = 1.0;
constexpr double kPropagationGoalAt50 = 2.0;
constexpr int kGoalBoards = 20;
constexpr double kRequestsPerChangeGoal = 3.0;
constexpr double kKbPerChangeGoal = 5.0;
constexpr double kServerCpuPerChangeGoal = 0.2;
constexpr double kIdleRpmGoal = 4.0;
// pouchdb-server is single-threaded node: past this share of one core it is the bottleneck.
constexpr double kBoundRatio = 0.8;

const std::string kSubscribed = "subscribed to legacy + v2 topics";
const std::string kAudited = "startup reconcile: audit complete";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);  // brokers and services are forked: nothing buffered may be written twice
}

// ---------------------------------------------------------------------------------------------
// /proc readings

// Gone or a zombie: the process has ended (its parent reaps it later).
bool ended(pid_t pid) {
    auto stat = proc_stat(pid);
    auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] == 'Z';
}

// ---------------------------------------------------------------------------------------------
// The counting proxy

// Follows the messages of one direction of an HTTP/1.1 connection, so that a request counts as
// waiting until its answer has been read to its end: pouchdb-server sends a long poll's status
// line and the start of its body at once, and the rest only when a change comes (or the poll's
// time is up). Bodies are framed by Content-Length or chunked encoding; an answer with neither
// ends with its connection.
class HttpFramer {
public:
    struct Seen {
        std::int64_t begun = 0, ended = 0;
    };

    explicit HttpFramer(bool responses) : responses_(responses) {}

    // `heads`: per request of the connection, whether it was a HEAD (its answer has no body).
    Seen feed(const char* data, std::size_t size, std::deque<bool>& heads) {
        Seen seen;
        std::size_t i = 0;
        auto skip = [&] {
            auto take = std::min<std::uint64_t>(left_, size - i);
            i += take;
            left_ -= take;
        };
        while (i < size) {
            switch (state_) {
            case State::Header:
                text_.push_back(data[i++]);
                if (text_ == "\r\n") text_.clear();  // a stray empty line between messages
                if (text_.ends_with("\r\n\r\n")) header_end(seen, heads);
                break;
            case State::Body:
                skip();
                if (left_ == 0) end(seen);
                break;
            case State::ChunkSize:
                text_.push_back(data[i++]);
                if (text_.ends_with("\r\n")) {
                    left_ = std::strtoull(text_.c_str(), nullptr, 16);
                    text_.clear();
                    if (left_ == 0) {
                        state_ = State::Trailer;
                    } else {
                        left_ += 2;  // the CR LF after the chunk
                        state_ = State::ChunkData;
                    }
                }
                break;
            case State::ChunkData:
                skip();
                if (left_ == 0) state_ = State::ChunkSize;
                break;
            case State::Trailer:
                text_.push_back(data[i++]);
                if (text_ == "\r\n")
                    end(seen);
                else if (text_.ends_with("\r\n"))
                    text_.clear();
                break;
            case State::UntilClose:
                i = size;
                break;
            }
        }
        return seen;
    }

    // At the end of the stream: whether that ended an answer.
    bool closed() const { return state_ == State::UntilClose; }

private:
    enum class State { Header, Body, ChunkSize, ChunkData, Trailer, UntilClose };

    void end(Seen& seen) {
        ++seen.ended;
        state_ = State::Header;
        text_.clear();
    }

    void header_end(Seen& seen, std::deque<bool>& heads) {
        std::string header;
        std::swap(header, text_);
        bool head = false, no_body = false;
        if (responses_) {
            int status = header.size() > 12 ? std::atoi(header.c_str() + 9) : 0;
            if (status >= 100 && status < 200) return;  // an interim answer; the real one follows
            if (!heads.empty()) {
                head = heads.front();
                heads.pop_front();
            }
            no_body = head || status == 204 || status == 304;
        } else {
            heads.push_back(header.starts_with("HEAD "));
        }
        ++seen.begun;
        std::optional<std::uint64_t> length;
        bool chunked = false;
        std::istringstream lines(header);
        for (std::string line; std::getline(lines, line);) {
            std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
            if (line.starts_with("content-length:")) length = std::strtoull(line.c_str() + 15, nullptr, 10);
            if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos) chunked = true;
        }
        if (no_body) {
            end(seen);
        } else if (chunked) {
            state_ = State::ChunkSize;
        } else if (length && *length > 0) {
            left_ = *length;
            state_ = State::Body;
        } else if (length || !responses_) {
            end(seen);  // no body: a request without a length has none
        } else {
            state_ = State::UntilClose;
        }
    }

    bool responses_;
    State state_ = State::Header;
    std::string text_;  // the header block, chunk size or trailer line so far
    std::uint64_t left_ = 0;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void raise_to(std::atomic<std::int64_t>& peak, std::int64_t value) {
    auto seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// One board's way to CouchDB: listens on 127.0.0.1, relays every connection to the server's
// port and counts what passes. One thread per connection, blocking sockets: a service keeps a
// handful of keep-alive connections.
class CountingProxy {
public:
    struct Counts {
        std::int64_t opened, open, peak_open, bytes_up, bytes_down, requests, responses, waiting,
            peak_waiting;
    };

    explicit CountingProxy(std::uint16_t target) : target_(target) {
        // Close-on-exec: the services and brokers forked from here must not hold our sockets.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = loopback(0);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("proxy: cannot listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CountingProxy() {
        stop_ = true;
        acceptor_.join();
        for (auto& c : connections_) c->thread.join();
        ::close(listener_);
    }
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::uint16_t port() const { return port_; }

    Counts counts() const {
        return {opened_, open_, peak_open_, bytes_up_, bytes_down_, requests_, responses_, waiting_,
                peak_waiting_};
    }
    // Totals start again from zero; what is open or waiting now stays, and so do the peaks.
    void reset() {
        opened_ = bytes_up_ = bytes_down_ = requests_ = responses_ = 0;
        peak_open_ = open_.load();
        peak_waiting_ = waiting_.load();
    }

private:
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    auto& c = connections_.emplace_back(std::make_unique<Connection>());
                    c->thread = std::thread([this, client, conn = c.get()] {
                        relay(client);
                        conn->done = true;
                    });
                }
            }
            std::erase_if(connections_, [](auto& c) {
                if (!c->done) return false;
                c->thread.join();
                return true;
            });
        }
    }

    void relay(int client) {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = loopback(target_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            return;
        }
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++opened_;
        raise_to(peak_open_, ++open_);

        HttpFramer requests(false), responses(true);
        std::deque<bool> heads;
        std::int64_t unanswered = 0;
        const int fd[2] = {client, server};
        bool reading[2] = {true, true};
        std::vector<char> buf(64 * 1024);
        bool broken = false;
        while (!stop_ && !broken && (reading[0] || reading[1])) {
            pollfd p[2] = {{reading[0] ? fd[0] : -1, POLLIN, 0}, {reading[1] ? fd[1] : -1, POLLIN, 0}};
            if (::poll(p, 2, 200) <= 0) continue;
            for (int i = 0; i < 2 && !broken; ++i) {
                if (p[i].revents == 0) continue;
                auto n = ::read(fd[i], buf.data(), buf.size());
                if (n < 0) {
                    broken = true;
                    break;
                }
                if (n == 0) {
                    if (i == 1 && responses.closed()) answered(1, unanswered);
                    reading[i] = false;
                    ::shutdown(fd[1 - i], SHUT_WR);
                    continue;
                }
                const auto size = static_cast<std::size_t>(n);
                if (i == 0) {
                    bytes_up_ += n;
                    auto k = requests.feed(buf.data(), size, heads).begun;
                    requests_ += k;
                    unanswered += k;
                    raise_to(peak_waiting_, waiting_ += k);
                } else {
                    bytes_down_ += n;
                    answered(responses.feed(buf.data(), size, heads).ended, unanswered);
                }
                if (!send_all(fd[1 - i], buf.data(), size)) broken = true;
            }
        }
        waiting_ -= unanswered;  // a request cut off with its connection waits no more
        --open_;
        ::close(client);
        ::close(server);
    }

    void answered(std::int64_t k, std::int64_t& unanswered) {
        responses_ += k;
        k = std::min(k, unanswered);
        unanswered -= k;
        waiting_ -= k;
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::list<std::unique_ptr<Connection>> connections_;  // the acceptor's, then the destructor's
    std::atomic<std::int64_t> opened_{0}, open_{0}, peak_open_{0}, bytes_up_{0}, bytes_down_{0},
        requests_{0}, responses_{0}, waiting_{0}, peak_waiting_{0};
};

// ---------------------------------------------------------------------------------------------
// Seed data, built once

struct Seed {
    std::vector<json::Json> templates, users, enrollments;
    std::vector<Bytes> module_templates;

    Seed() {
        for (int i = 0; i < kTemplates; ++i) {
            auto doc = bench_data::template_doc(i);
            if (i >= kPeople) doc["enabled"] = false;
            templates.push_back(std::move(doc));
            users.push_back({{"_id", fmt::format("user-{:05}", i)},
                             {"name", fmt::format("User {}", i)},
                             {"enabled", true}});
        }
        for (int i = 0; i < kPeople; ++i) {
            enrollments.push_back(bench_data::enrollment_doc(i));
            module_templates.push_back(bench_data::sample_template(i));
        }
    }
};

// ---------------------------------------------------------------------------------------------
// A board

struct Board {
    explicit Board(std::uint16_t couch_port) : proxy(couch_port), module(sim::SimOptions{.wire_baud = 115200}) {}

    CountingProxy proxy;
    MosquittoBroker broker;
    sim::ModuleSim module;
    std::string enrollments;
    std::filesystem::path dir;
    std::set<std::uint16_t> taken;  // free slots that earlier newcomers have filled
    std::size_t writes_seen = 0;    // SetTemplate commands the module had when the last arrived
    Clock::time_point started;
    std::unique_ptr<ServiceProcess> service;  // last: stopped before its peers

    std::string couch_url() const {
        return fmt::format("http://{}:{}@127.0.0.1:{}", test::PouchDbServer::ADMIN,
                           test::encode_id(test::PouchDbServer::PASSWORD), proxy.port());
    }

    // Whether the newcomer's template has reached one of the slots left free. Polled every
    // 10 ms on every board: the free slots are only looked at once the module was sent a
    // template, since walking its 3000 slots that often cost more CPU than the services.
    bool holds(const Bytes& tmpl) {
        const auto writes = module.count(protocol::Command::SetTemplate);
        if (writes == writes_seen) return false;
        for (int s = kPeople; s < sim::SLOT_COUNT; ++s) {
            const auto slot = static_cast<std::uint16_t>(s);
            if (!taken.contains(slot) && module.slot(slot) == tmpl) {
                taken.insert(slot);
                writes_seen = writes;
                return true;
            }
        }
        return false;
    }
};

// ---------------------------------------------------------------------------------------------
// Figures

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}
double mean(const std::vector<double>& v) {
    if (v.empty()) return NAN;
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}
double max_of(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

struct Phase {
    double wall = 0, server_cpu = 0, services_cpu = 0, bench_cpu = 0;
    double ratio() const { return wall > 0 ? server_cpu / wall : NAN; }
};

struct Round {
    int n = 0;
    double subscribed_p50 = NAN, subscribed_max = NAN, audit_p50 = NAN, audit_max = NAN;
    int storm_failures = 0;
    long queued = 0;
    double requests_mean = NAN, requests_max = NAN, kb_mean = NAN, kb_max = NAN;
    double idle_rpm_mean = NAN, idle_rpm_max = NAN;
    std::int64_t idle_waiting_max = 0, idle_waiting_peak = 0, idle_open_max = 0;
    double prop_p50 = NAN, prop_p95 = NAN, prop_max = NAN;
    int prop_timeouts = 0, prop_boards = 0;
    double off_p50 = NAN, off_p95 = NAN, off_max = NAN;  // disabled people off every module
    int off_timeouts = 0;
    // Per board and change, both phases: requests and KB both ways.
    double change_requests_mean = NAN, change_requests_max = NAN, change_kb_mean = NAN, change_kb_max = NAN;
    int changes = 0;
    int unclean_exits = 0;
    Phase storm, idle, propagation, disabling;
    double server_cpu_per_change() const {
        return changes > 0 ? (propagation.server_cpu + disabling.server_cpu) / changes : NAN;
    }
};

std::string cpu_line(const char* phase, const Phase& p) {
    auto line = fmt::format("  CPU over {} ({:.1f} s wall): CouchDB {:.1f} s, services {:.1f} s (sum), "
                            "this process (proxies, simulators) {:.1f} s; server CPU / wall = {:.2f}",
                            phase, p.wall, p.server_cpu, p.services_cpu, p.bench_cpu, p.ratio());
    if (p.ratio() >= kBoundRatio) line += "  <- CouchDB-bound (one core saturated)";
    return line;
}

// The number after `name=` in a log line, if any.
std::optional<long> field(const std::string& line, const std::string& name) {
    auto at = line.find(name + "=");
    if (at == std::string::npos) return std::nullopt;
    try {
        return std::stol(line.substr(at + name.size() + 1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Polls every 10 ms, within the bound, until `arrived` holds on every board; each board's
// latency from `t0` goes to `latencies`, the slowest to `slowest`. The boards it never reached
// are returned.
std::vector<Board*> wait_on_every(std::vector<Board*> boards, Clock::time_point t0,
                                  const std::function<bool(Board&)>& arrived, std::vector<double>& latencies,
                                  double& slowest) {
    while (!boards.empty() && Clock::now() - t0 < kPropagationBound) {
        std::this_thread::sleep_for(10ms);
        std::erase_if(boards, [&](Board* b) {
            if (!arrived(*b)) return false;
            auto latency = seconds(Clock::now() - t0);
            latencies.push_back(latency);
            slowest = std::max(slowest, latency);
            return true;
        });
    }
    return boards;
}

// ---------------------------------------------------------------------------------------------
// One fleet size

Round run_round(test::PouchDbServer& couch, const Seed& seed, int n) {
    namespace http = boost::beast::http;
    Round r;
    r.n = n;
    say(fmt::format("\n=== {} board(s): each holds {} people (of the module's 3000 slots, so that "
                    "newcomers find free ones); {} shared templates, {} of them disabled, {} newcomers "
                    "to come ===",
                    n, kPeople, kTemplates, kTemplates - kPeople, kNewcomers));

    // Fresh databases for every fleet size.
    const auto templates = couch.unique_db("fleet_templates");
    const auto users = couch.unique_db("fleet_users");
    couch.create_db(templates);
    couch.create_db(users);
    auto t = Clock::now();
    say(fmt::format("seeding {} shared templates and {} users ...", kTemplates, kTemplates));
    couch.bulk_docs(templates, seed.templates);
    couch.bulk_docs(users, seed.users);
    say(fmt::format("  done in {:.1f} s", seconds(Clock::now() - t)));

    const auto scratch = std::filesystem::temp_directory_path() /
                         fmt::format("tamsor-fleet-{}-{}", ::getpid(), n);
    std::vector<std::unique_ptr<Board>> boards;
    for (int i = 0; i < n; ++i) {
        t = Clock::now();
        auto& b = *boards.emplace_back(std::make_unique<Board>(couch.port()));
        b.enrollments = couch.unique_db("fleet_tamsors");
        b.dir = scratch / std::to_string(i);
        couch.create_db(b.enrollments);
        couch.bulk_docs(b.enrollments, seed.enrollments);
        for (int s = 0; s < kPeople; ++s) b.module.set_slot(static_cast<std::uint16_t>(s), seed.module_templates[s]);
        say(fmt::format("seeded board {}/{}: {} enrollments, module filled ({:.1f} s)", i + 1, n,
                        kPeople, seconds(Clock::now() - t)));
    }
    std::vector<std::map<std::string, std::string>> envs;
    for (auto& b : boards)
        envs.push_back({
            {"TAMSOR_SERIAL_PORT", b->module.path()},
            {"TAMSOR_SERIAL_BAUD", "115200"},
            {"TAMSOR_COUCHDB_URL", b->couch_url()},
            {"TAMSOR_COUCHDB_DB", b->enrollments},
            {"TAMSOR_TEMPLATES_DB", templates},
            {"TAMSOR_USERS_DB", users},
            {"TAMSOR_MQTT_HOST", "127.0.0.1"},
            {"TAMSOR_MQTT_PORT", std::to_string(b->broker.port())},
            {"TAMSOR_CONTRACT_CACHE", (b->dir / "contract.json").string()},
            {"SPDLOG_LEVEL", "zelvo_tamsor=info,tamsor=info"},
        });
    auto services_cpu = [&] {
        double sum = 0;
        for (auto& b : boards)
            if (b->service) sum += cpu_seconds(b->service->pid());
        return sum;
    };
    auto phase_start = [&] {
        return Phase{seconds(Clock::now().time_since_epoch()), cpu_seconds(couch.pid()), services_cpu(),
                     cpu_seconds(::getpid())};
    };
    auto phase_end = [&](const Phase& start) {
        auto now = phase_start();
        return Phase{now.wall - start.wall, now.server_cpu - start.server_cpu,
                     now.services_cpu - start.services_cpu, now.bench_cpu - start.bench_cpu};
    };

    // --- Restart storm ---------------------------------------------------------------------
    say(fmt::format("restart storm: starting {} services at once", n));
    const auto storm0 = phase_start();
    const auto storm_start = Clock::now();
    for (std::size_t i = 0; i < boards.size(); ++i) {
        boards[i]->started = Clock::now();
        boards[i]->service = std::make_unique<ServiceProcess>(envs[i]);
    }
    auto next_report = storm_start + 10s;
    for (;;) {
        int subscribed = 0, audited = 0, gone = 0;
        for (auto& b : boards) {
            if (b->service->arrival_of(kSubscribed)) ++subscribed;
            if (b->service->arrival_of(kAudited))
                ++audited;
            else if (ended(b->service->pid()))
                ++gone;
        }
        auto now = Clock::now();
        if (audited + gone == n || now - storm_start >= kStormBound) break;
        if (now >= next_report) {
            say(fmt::format("  {:.0f} s: {}/{} subscribed, {}/{} audits complete, {} ended", seconds(now - storm_start),
                            subscribed, n, audited, n, gone));
            next_report += 10s;
        }
        std::this_thread::sleep_for(200ms);
    }
    r.storm = phase_end(storm0);
    std::vector<double> sub_times, audit_times, requests, kb;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        auto& b = *boards[i];
        auto c = b.proxy.counts();
        requests.push_back(static_cast<double>(c.requests));
        kb.push_back(static_cast<double>(c.bytes_up + c.bytes_down) / 1000.0);
        if (auto at = b.service->arrival_of(kSubscribed)) sub_times.push_back(seconds(*at - b.started));
        auto at = b.service->arrival_of(kAudited);
        if (at) {
            audit_times.push_back(seconds(*at - b.started));
            for (auto& line : b.service->lines())
                if (line.find(kAudited) != std::string::npos) r.queued += field(line, "queued").value_or(0);
            continue;
        }
        ++r.storm_failures;
        auto lines = b.service->lines();
        say(fmt::format("  board {} failed the storm ({}); its last lines:", i + 1,
                        ended(b.service->pid()) ? "the service ended" : "no audit within the bound"));
        for (auto k = lines.size() > 6 ? lines.size() - 6 : 0; k < lines.size(); ++k) say("    " + lines[k]);
    }
    r.subscribed_p50 = percentile(sub_times, 0.5);
    r.subscribed_max = max_of(sub_times);
    r.audit_p50 = percentile(audit_times, 0.5);
    r.audit_max = max_of(audit_times);
    r.requests_mean = mean(requests);
    r.requests_max = max_of(requests);
    r.kb_mean = mean(kb);
    r.kb_max = max_of(kb);
    say(fmt::format("  subscribed p50 {:.2f} s, max {:.2f} s; audit complete p50 {:.2f} s, max {:.2f} s; "
                    "failures {}/{}; uploads queued at start-up {} (all templates in place)",
                    r.subscribed_p50, r.subscribed_max, r.audit_p50, r.audit_max, r.storm_failures, n, r.queued));
    say(fmt::format("  CouchDB per board, start until all audits complete: requests mean {:.1f} max {:.0f}; "
                    "KB (both ways) mean {:.0f} max {:.0f}",
                    r.requests_mean, r.requests_max, r.kb_mean, r.kb_max));
    say(cpu_line("the storm", r.storm));

    // --- Idle cost -------------------------------------------------------------------------
    say(fmt::format("idle: {} s to settle, then {} s watching", seconds(kIdleSettle), seconds(kIdleWindow)));
    std::this_thread::sleep_for(kIdleSettle);
    for (auto& b : boards) b->proxy.reset();
    const auto idle0 = phase_start();
    const auto idle_start = Clock::now();
    for (int s = 1; s <= kIdleWindow / 1s; ++s) {
        std::this_thread::sleep_until(idle_start + s * 1s);
        for (auto& b : boards) {
            auto c = b->proxy.counts();
            r.idle_waiting_max = std::max(r.idle_waiting_max, c.waiting);
            r.idle_open_max = std::max(r.idle_open_max, c.open);
        }
        if (s % 15 == 0) say(fmt::format("  {} s watched", s));
    }
    r.idle = phase_end(idle0);
    std::vector<double> rpm;
    for (auto& b : boards) {
        auto c = b->proxy.counts();
        rpm.push_back(static_cast<double>(c.requests) / (r.idle.wall / 60.0));
        r.idle_waiting_peak = std::max(r.idle_waiting_peak, c.peak_waiting);
    }
    r.idle_rpm_mean = mean(rpm);
    r.idle_rpm_max = max_of(rpm);
    say(fmt::format("  requests per board per minute mean {:.1f} max {:.1f}; waiting at once per board: "
                    "max {} in 1 s samples (peak {} between samples); connections open per board max {}",
                    r.idle_rpm_mean, r.idle_rpm_max, r.idle_waiting_max, r.idle_waiting_peak, r.idle_open_max));
    say(cpu_line("the idle minute", r.idle));

    // --- Propagation -----------------------------------------------------------------------
    std::vector<Board*> live;
    for (auto& b : boards)
        if (b->service->arrival_of(kAudited) && !ended(b->service->pid())) live.push_back(b.get());
    r.prop_boards = static_cast<int>(live.size());
    say(fmt::format("propagation: {} newcomers, one after another, to {} board(s)", kNewcomers, live.size()));
    for (auto* b : live) b->module.clear_received();  // the start-up audit's commands
    std::vector<double> latencies;
    // What each board asked of CouchDB from the first change on, summed over both phases.
    std::vector<double> board_requests(live.size(), 0), board_kb(live.size(), 0);
    auto count_changes = [&] {
        for (std::size_t i = 0; i < live.size(); ++i) {
            auto c = live[i]->proxy.counts();
            board_requests[i] += static_cast<double>(c.requests);
            board_kb[i] += static_cast<double>(c.bytes_up + c.bytes_down) / 1000.0;
            live[i]->proxy.reset();
        }
    };
    for (auto* b : live) b->proxy.reset();
    const auto prop0 = phase_start();
    for (int k = 0; k < kNewcomers; ++k) {
        const auto id = fmt::format("user-9{:04}", k);
        couch.put_doc(users, id, json::Json{{"name", fmt::format("Newcomer {}", k)}, {"enabled", true}});
        // The sample template repeats every 256 seeds, so these bytes are also some enrolled
        // person's: only the free slots are looked at, and the service writes templates without
        // the module's duplicate check.
        const auto tmpl = bench_data::sample_template(20000 + k);
        const json::Json doc{{"template", base64::encode(tmpl)}, {"format", "raw"}, {"enabled", true}};
        std::vector<std::size_t> lines_before;
        for (auto* b : live) lines_before.push_back(b->service->lines().size());
        const auto t0 = Clock::now();
        couch.put_doc(templates, id, doc);
        double slowest = 0;
        auto waiting = wait_on_every(live, t0, [&](Board& b) { return b.holds(tmpl); }, latencies, slowest);
        // One board's lines tell why; the others' are alike.
        if (r.prop_timeouts == 0 && !waiting.empty()) {
            auto* b = waiting.front();
            auto i = static_cast<std::size_t>(std::find(live.begin(), live.end(), b) - live.begin());
            auto lines = b->service->lines();
            say(fmt::format("  board {} missed newcomer {}; its lines since:", i + 1, k + 1));
            for (auto l = std::max(lines_before[i], lines.size() > 8 ? lines.size() - 8 : 0); l < lines.size(); ++l)
                say("    " + lines[l]);
        }
        r.prop_timeouts += static_cast<int>(waiting.size());
        say(fmt::format("  newcomer {}/{}: on {}/{} boards, slowest {:.2f} s", k + 1, kNewcomers,
                        live.size() - waiting.size(), live.size(), slowest));
        std::this_thread::sleep_for(1s);  // the syncs record the new mapping before the next one
    }
    r.propagation = phase_end(prop0);
    count_changes();
    r.prop_p50 = percentile(latencies, 0.5);
    r.prop_p95 = percentile(latencies, 0.95);
    r.prop_max = max_of(latencies);
    say(fmt::format("  latency over {} arrivals: p50 {:.2f} s, p95 {:.2f} s, max {:.2f} s; timeouts {}",
                    latencies.size(), r.prop_p50, r.prop_p95, r.prop_max, r.prop_timeouts));
    say(cpu_line("propagation", r.propagation));

    // --- Disabling -------------------------------------------------------------------------
    say(fmt::format("disabling: {} people, one after another, off {} board(s)", kDisabled, live.size()));
    std::vector<double> offs;
    const auto off0 = phase_start();
    for (int k = 0; k < kDisabled; ++k) {
        const auto id = fmt::format("user-{:05}", k);
        const auto slot = static_cast<std::uint16_t>(k);  // seeded person k sits in slot k
        auto person = couch.get_doc(users, id);
        if (!person) continue;
        (*person)["enabled"] = false;
        const auto t0 = Clock::now();
        couch.put_doc(users, id, *person);
        double slowest = 0;
        auto waiting = wait_on_every(live, t0, [&](Board& b) { return !b.module.slot(slot); }, offs, slowest);
        r.off_timeouts += static_cast<int>(waiting.size());
        say(fmt::format("  disabled {}/{}: off {}/{} boards, slowest {:.2f} s", k + 1, kDisabled,
                        live.size() - waiting.size(), live.size(), slowest));
        std::this_thread::sleep_for(1s);
    }
    r.disabling = phase_end(off0);
    count_changes();
    r.off_p50 = percentile(offs, 0.5);
    r.off_p95 = percentile(offs, 0.95);
    r.off_max = max_of(offs);
    say(fmt::format("  latency over {} removals: p50 {:.2f} s, p95 {:.2f} s, max {:.2f} s; timeouts {}",
                    offs.size(), r.off_p50, r.off_p95, r.off_max, r.off_timeouts));
    say(cpu_line("disabling", r.disabling));

    // Each newcomer is two changes (the person, then the template), each disabled person one.
    r.changes = 2 * kNewcomers + kDisabled;
    for (auto& v : board_requests) v /= r.changes;
    for (auto& v : board_kb) v /= r.changes;
    r.change_requests_mean = mean(board_requests);
    r.change_requests_max = max_of(board_requests);
    r.change_kb_mean = mean(board_kb);
    r.change_kb_max = max_of(board_kb);
    say(fmt::format("  per board and change: requests mean {:.2f} max {:.2f}; KB mean {:.2f} max {:.2f}; "
                    "server CPU per change {:.3f} s",
                    r.change_requests_mean, r.change_requests_max, r.change_kb_mean, r.change_kb_max,
                    r.server_cpu_per_change()));

    // --- Stop ------------------------------------------------------------------------------
    say("stopping the services");
    for (auto& b : boards) b->service->interrupt();
    for (auto& b : boards)
        if (b->service->wait_exit(30s) != 0) ++r.unclean_exits;
    if (r.unclean_exits > 0) say(fmt::format("  {} service(s) did not exit cleanly on SIGINT", r.unclean_exits));
    std::vector<std::string> dbs{templates, users};
    for (auto& b : boards) dbs.push_back(b->enrollments);
    boards.clear();
    for (auto& db : dbs) couch.call(http::verb::delete_, "/" + db);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return r;
}

// ---------------------------------------------------------------------------------------------

void print_summary(const std::vector<Round>& rounds) {
    say(fmt::format("\nFleet on one CouchDB-compatible server: {} people per board (of 3000 slots, newcomers "
                    "need free ones), {} shared templates + {} newcomers, {} disabled, modules at 115200 baud",
                    kPeople, kTemplates, kNewcomers, kDisabled));
    say("     |  storm: subscribed | audit | storm |  CouchDB per board at start-up | idle per board    "
        "| newcomer on every module | disabled off every module | per board and change   | server CPU");
    say("   N |   p50 s    max s   | max s | fails | req mean   max |  KB mean     max | req/min mean  max "
        "|  p50 s  p95 s  max s t/o |  p50 s  p95 s  max s t/o  | req max   KB max       | s per change");
    for (auto& r : rounds)
        say(fmt::format("{:4} | {:7.2f} {:8.2f}   |{:6.1f} | {:5} | {:8.1f} {:5.0f} | {:7.0f} {:7.0f} | {:12.1f} {:4.1f} "
                        "| {:6.2f} {:6.2f} {:6.2f} {:3} | {:6.2f} {:6.2f} {:6.2f} {:3}  | {:7.2f} {:7.2f}        | {:6.3f}",
                        r.n, r.subscribed_p50, r.subscribed_max, r.audit_max, r.storm_failures, r.requests_mean,
                        r.requests_max, r.kb_mean, r.kb_max, r.idle_rpm_mean, r.idle_rpm_max, r.prop_p50,
                        r.prop_p95, r.prop_max, r.prop_timeouts, r.off_p50, r.off_p95, r.off_max, r.off_timeouts,
                        r.change_requests_max, r.change_kb_max, r.server_cpu_per_change()));

    // The goals beside what was measured, at the sizes they name (or the nearest measured).
    auto nearest = [&](int n) {
        const Round* best = nullptr;
        for (auto& r : rounds)
            if (!best || std::abs(r.n - n) <= std::abs(best->n - n)) best = &r;
        return best;
    };
    auto goal = [](const std::string& what, double measured, double target, int n) {
        say(fmt::format("goal: {} <= {:.2f}: measured {:.3f} at N = {} (ratio {:.2f})", what, target, measured, n,
                        measured / target));
    };
    if (const Round* r = nearest(kGoalBoards)) {
        goal("newcomer on every module, p95 s", r->prop_p95, kPropagationGoal, r->n);
        goal("disabled person off every module, p95 s", r->off_p95, kPropagationGoal, r->n);
        goal("server CPU s per change", r->server_cpu_per_change(), kServerCpuPerChangeGoal, r->n);
    }
    if (const Round* r = nearest(50); r && r->n > kGoalBoards)
        goal("newcomer on every module, p95 s", r->prop_p95, kPropagationGoalAt50, r->n);
    double requests = 0, kb = 0, rpm = 0;
    int failures = 0, timeouts = 0, unclean = 0;
    std::int64_t waiting = 0;
    for (auto& r : rounds) {
        requests = std::max(requests, r.change_requests_max);
        kb = std::max(kb, r.change_kb_max);
        rpm = std::max(rpm, r.idle_rpm_max);
        failures += r.storm_failures;
        timeouts += r.prop_timeouts + r.off_timeouts;
        unclean += r.unclean_exits;
        waiting = std::max(waiting, r.idle_waiting_max);
    }
    goal("requests per board per change (max over all sizes)", requests, kRequestsPerChangeGoal, rounds.back().n);
    goal("KB per board per change (max over all sizes)", kb, kKbPerChangeGoal, rounds.back().n);
    goal("idle requests per board per minute (max over all sizes)", rpm, kIdleRpmGoal, rounds.back().n);
    say(fmt::format("goal: no storm failure: measured {} over all sizes", failures));
    say(fmt::format("goal: <= 2 long polls per board when idle (one per feed): measured at most {} waiting at once",
                    waiting));
    if (timeouts > 0) say(fmt::format("propagation timeouts (> {} s): {}", seconds(kPropagationBound), timeouts));
    if (unclean > 0) say(fmt::format("services that did not exit cleanly on SIGINT: {}", unclean));
    for (auto& r : rounds)
        for (auto [name, p] : {std::pair{"storm", &r.storm}, std::pair{"propagation", &r.propagation},
                               std::pair{"disabling", &r.disabling}})
            if (p->ratio() >= kBoundRatio)
                say(fmt::format("N = {} {}: server CPU / wall = {:.2f}, CouchDB-bound (pouchdb-server is "
                                "single-threaded)",
                                r.n, name, p->ratio()));
            else
                say(fmt::format("N = {} {}: server CPU / wall = {:.2f}", r.n, name, p->ratio()));
}

std::optional<std::vector<int>> parse_sizes(std::string_view list) {
    std::vector<int> sizes;
    std::size_t at = 0;
    while (at <= list.size()) {
        auto comma = std::min(list.find(',', at), list.size());
        try {
            int n = std::stoi(std::string(list.substr(at, comma - at)));
            if (n < 1) return std::nullopt;
            sizes.push_back(n);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        at = comma + 1;
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{1, 5, 10, 20, 50};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::vector<int>> parsed;
        if (arg == "--boards" && i + 1 < argc)
            parsed = parse_sizes(argv[++i]);
        else if (arg.starts_with("--boards="))
            parsed = parse_sizes(arg.substr(9));
        if (!parsed) {
            std::fprintf(stderr, "usage: %s [--boards 1,5,10,20,50]\n", argv[0]);
            return 2;
        }
        sizes = *parsed;
    }
    log::init(*log::Filter::parse("warn"), false);
    auto& couch = test::PouchDbServer::shared();
    if (!couch.error().empty()) {
        std::fprintf(stderr, "pouchdb-server: %s\n", couch.error().c_str());
        return 1;
    }
    const auto begin = Clock::now();
    say(fmt::format("load average at start: {} ({} cores)", loadavg(), std::thread::hardware_concurrency()));
    say("building the seed documents ...");
    const Seed seed;
    std::vector<Round> rounds;
    for (int n : sizes) rounds.push_back(run_round(couch, seed, n));
    print_summary(rounds);
    say(fmt::format("load average at end: {}; whole run {:.1f} min", loadavg(), seconds(Clock::now() - begin) / 60));
    return 0;
}
