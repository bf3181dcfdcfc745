// Round trip and throughput of v2 "ping" requests through the MQTT side, next to its floor.
//
// A load client keeps a fixed number of requests in flight (a new one for each reply) against a
// local mosquitto started here on 127.0.0.1, and measures each request's round trip:
//
// - floor: a minimal echo client on the same broker that republishes each request on its reply
//   topic; two broker hops and nothing else;
// - service: `run_mqtt` and the dispatcher over the module simulator (no wire-time emulation):
//   decode, a handler task, the dispatcher queue, UsbInternalCheck through the pty and the
//   simulator's thread, the reply's routing and publication; once with the log lines of the
//   default filter (two per request, written to a file) and once with logging off, on one loop
//   as in the service;
// - echo with a module exchange: the echo client hands each request to a thread that makes one
//   UsbInternalCheck exchange with the simulator (blocking write and read) and then publishes
//   the pong: about the least any implementation of a ping can do here; it shows what the module
//   round trip through the pty costs on this machine beside the floor;
// - dispatcher alone: the same pings sent through the dispatcher handle, without MQTT, which
//   separates the module round trip from the MQTT side.
//
// The machine's speed drifts from one second to the next, so every peer runs once per round,
// in turn, over three rounds, and each row reports medians.
//
// Each row also reports the whole machine's busy CPU time per request (from /proc/stat): with
// the broker, the clients and the simulator on the same two cores, a row whose requests cost
// more CPU is slower in proportion once the cores are full.
//
// Figures only; nothing is asserted. A summary with the ratios to the floor closes the run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../proc_stats.hpp"
#include "mqtt/mosquitto_fixture.hpp"
#include "common/log.hpp"
#include "dispatcher/core_task.hpp"
#include "driver/driver.hpp"
#include "dispatcher/fakes.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"
#include "protocol/packet.hpp"
#include "mqtt/service_side.hpp"

using namespace tamsor;
using namespace std::chrono_literals;
using bench_proc::loadavg;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using testing::MosquittoBroker;

namespace {

constexpr std::size_t kRequests = 10'000;
constexpr std::size_t kInFlight = 32;
constexpr std::size_t kSerialRequests = 2'000;  // the one-in-flight rows
constexpr std::size_t kWarmUp = 200;
// A request still unanswered after this long without any reply counts as lost.
constexpr auto kQuietTimeout = 5s;
constexpr double kGoalP50Ratio = 1.5;

const std::string kPing = R"({"command":"ping"})";
const std::string kPong = R"({"ok":true,"result":{"kind":"pong"}})";


struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    double max_us = 0;
    double rps = 0;
    std::size_t answered = 0;
    std::size_t lost = 0;
    std::size_t wrong = 0;  // replies with another payload than the expected one
    double machine_cpu_us = 0;  // busy CPU time of the whole machine per answered request
};

// Busy time of all CPUs so far, from /proc/stat, in microseconds.
double machine_busy_us() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    // user nice system idle iowait irq softirq steal
    double v[8] = {};
    in >> cpu;
    for (double& x : v) in >> x;
    const double ticks = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Figures summarise(std::vector<double> rtts_us, std::size_t sent, double seconds) {
    Figures f;
    f.answered = rtts_us.size();
    f.lost = sent - rtts_us.size();
    if (rtts_us.empty()) return f;
    std::sort(rtts_us.begin(), rtts_us.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(q * static_cast<double>(rtts_us.size() - 1));
        return rtts_us[i];
    };
    f.p50_us = at(0.50);
    f.p99_us = at(0.99);
    f.max_us = rtts_us.back();
    f.rps = static_cast<double>(rtts_us.size()) / seconds;
    return f;
}

// Sends the acknowledgement of what was just read at once, as the service and the tool do (the
// kernel would hold it up to 40 ms, and a broker with Nagle's algorithm on holds its next packet
// to this client until then). Called after each packet read: quick-ack mode does not stay set.
void quick_ack(mosquitto* m) {
    int one = 1;
    ::setsockopt(mosquitto_socket(m), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

mosquitto* connect_client(const std::string& id, std::uint16_t port, void* self) {
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(id.c_str(), true, self);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, 100);
    if (mosquitto_connect(m, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(id + ": cannot connect to mosquitto");
    mosquitto_loop_start(m);
    return m;
}

void disconnect_client(mosquitto* m) {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
}

// The floor's peer: republishes each request on the reply topic from its network thread. Given
// a handler, it hands the handler each request's reply topic instead, and the handler answers
// through `publish` (from any thread).
class EchoClient {
public:
    using Handler = std::function<void(std::string reply_topic)>;

    explicit EchoClient(std::uint16_t port, Handler handler = {})
        : handler_(std::move(handler)), mosq_(connect_client("bench-echo", port, this)) {
        // It stands for the service: it acknowledges what it reads at once, as the service does.
        mosquitto_publish_callback_set(mosq_, [](mosquitto* m, void*, int) { quick_ack(m); });
        mosquitto_message_callback_set(mosq_, [](mosquitto* m, void* self, const mosquitto_message* msg) {
            quick_ack(m);
            std::string topic = msg->topic;
            topic.replace(0, std::string_view("/bench/echo/request/").size(), "/bench/echo/reply/");
            if (auto& handler = static_cast<EchoClient*>(self)->handler_)
                handler(std::move(topic));
            else
                mosquitto_publish(m, nullptr, topic.c_str(), msg->payloadlen, msg->payload, 1, false);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<EchoClient*>(self)->subscribed_.set_value();
        });
        mosquitto_subscribe(mosq_, nullptr, "/bench/echo/request/+", 1);
        subscribed_.get_future().wait_for(5s);
    }
    ~EchoClient() { disconnect_client(mosq_); }

    void publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }

private:
    Handler handler_;
    std::promise<void> subscribed_;
    mosquitto* mosq_;
};

// The reference: each request costs one module exchange and nothing else. The echo client's
// network thread hands the reply topic to a worker, which makes the exchange with blocking I/O
// (so the MQTT side and the module overlap, as in the service) and publishes the pong.
class ModuleEchoClient {
public:
    ModuleEchoClient(std::uint16_t port, const std::string& module_path)
        : fd_(open_raw(module_path)), echo_(port, [this](std::string reply_topic) {
              {
                  std::lock_guard lock(mutex_);
                  topics_.push_back(std::move(reply_topic));
              }
              cv_.notify_one();
          }) {
        worker_ = std::thread([this] { serve(); });
    }
    ~ModuleEchoClient() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        worker_.join();
        ::close(fd_);
    }

private:
    static int open_raw(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        termios raw{};
        ::tcgetattr(fd, &raw);
        ::cfmakeraw(&raw);
        ::cfsetspeed(&raw, B115200);
        ::tcsetattr(fd, TCSANOW, &raw);
        return fd;
    }

    void serve() {
        const auto packet = protocol::encode_command(protocol::Command::UsbInternalCheck, 0);
        for (;;) {
            std::string topic;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || !topics_.empty(); });
                if (stop_) return;
                topic = std::move(topics_.front());
                topics_.pop_front();
            }
            std::array<std::uint8_t, protocol::PACKET_LEN> answer{};
            if (::write(fd_, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
                continue;  // not answered: the load client counts it lost
            std::size_t got = 0;
            while (got < answer.size()) {
                auto n = ::read(fd_, answer.data() + got, answer.size() - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == answer.size()) echo_.publish(topic, kPong);
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> topics_;
    bool stop_ = false;
    std::thread worker_;
    // Last: it goes first, so its network thread never hands a topic to a destroyed queue.
    EchoClient echo_;
};

// Keeps `window` requests in flight; each reply sends the next request.
class LoadClient {
public:
    // `quick`: the controller acknowledges each packet it reads at once (otherwise it is a
    // client as libmosquitto makes it, without Nagle's delay on its own sends).
    LoadClient(std::uint16_t port, std::string request_prefix, std::string reply_prefix,
               std::string expected_reply, bool quick)
        : request_prefix_(std::move(request_prefix)),
          reply_prefix_(std::move(reply_prefix)),
          expected_(std::move(expected_reply)),
          mosq_(connect_client("bench-load", port, this)) {
        if (quick) {
            mosquitto_publish_callback_set(mosq_, [](mosquitto* m, void*, int) { quick_ack(m); });
            mosquitto_message_callback_set(mosq_, [](mosquitto* m, void* self, const mosquitto_message* msg) {
                quick_ack(m);
                static_cast<LoadClient*>(self)->on_reply(msg);
            });
        } else {
            mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                static_cast<LoadClient*>(self)->on_reply(m);
            });
        }
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* c = static_cast<LoadClient*>(self);
            std::lock_guard lock(c->mutex_);
            c->subscribed_ = true;
            c->cv_.notify_all();
        });
        mosquitto_subscribe(mosq_, nullptr, (reply_prefix_ + "+").c_str(), 1);
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 5s, [&] { return subscribed_; });
    }
    ~LoadClient() { disconnect_client(mosq_); }

    Figures run(std::size_t total, std::size_t window) {
        {
            std::lock_guard lock(mutex_);
            // A new round: ids are never reused, so late replies of an earlier round are ignored.
            base_ = next_id_;
            total_ = total;
            sent_ = 0;
            wrong_ = 0;
            sent_at_.assign(total, Clock::time_point{});
            answered_.assign(total, false);
            rtts_us_.clear();
            rtts_us_.reserve(total);
        }
        const double busy_before = machine_busy_us();
        auto begin = Clock::now();
        for (std::size_t i = 0; i < std::min(window, total); ++i) send_next();
        std::unique_lock lock(mutex_);
        // Woken only when the round is complete, so that this thread costs the run nothing;
        // a round that made no progress over a whole quiet period has lost requests.
        for (std::size_t seen = 0; rtts_us_.size() < total;) {
            seen = rtts_us_.size();
            cv_.wait_for(lock, kQuietTimeout, [&] { return rtts_us_.size() == total; });
            if (rtts_us_.size() == seen) break;
        }
        auto end = last_reply_ > begin ? last_reply_ : Clock::now();
        next_id_ = base_ + total;
        auto f = summarise(rtts_us_, total, std::chrono::duration<double>(end - begin).count());
        f.wrong = wrong_;
        if (f.answered > 0)
            f.machine_cpu_us = (machine_busy_us() - busy_before) / static_cast<double>(f.answered);
        return f;
    }

private:
    void send_next() {
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            if (sent_ >= total_) return;
            index = sent_++;
            sent_at_[index] = Clock::now();
        }
        auto topic = request_prefix_ + std::to_string(base_ + index);
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(kPing.size()), kPing.data(),
                          1, false);
    }

    void on_reply(const mosquitto_message* m) {
        auto now = Clock::now();
        std::string_view topic(m->topic);
        if (!topic.starts_with(reply_prefix_)) return;
        std::size_t id = std::stoul(std::string(topic.substr(reply_prefix_.size())));
        {
            std::lock_guard lock(mutex_);
            if (id < base_ || id - base_ >= total_) return;
            std::size_t index = id - base_;
            if (answered_[index]) return;
            answered_[index] = true;
            std::string_view payload(static_cast<const char*>(m->payload),
                                     static_cast<std::size_t>(m->payloadlen));
            if (payload != expected_) ++wrong_;
            rtts_us_.push_back(std::chrono::duration<double, std::micro>(now - sent_at_[index]).count());
            last_reply_ = now;
            if (rtts_us_.size() == total_) cv_.notify_all();
        }
        send_next();
    }

    std::string request_prefix_;
    std::string reply_prefix_;
    std::string expected_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    std::size_t base_ = 0;
    std::size_t next_id_ = 0;
    std::size_t total_ = 0;
    std::size_t sent_ = 0;
    std::size_t wrong_ = 0;
    std::vector<Clock::time_point> sent_at_;
    std::vector<bool> answered_;
    std::vector<double> rtts_us_;
    Clock::time_point last_reply_{};
    mosquitto* mosq_;
};

// The service's MQTT side and dispatcher over the simulator, on one loop as in the service.
class Service {
public:
    Service(sim::ModuleSim& module, std::uint16_t mqtt_port) {
        {  // set up before the loop runs: the channels belong to the loop's thread
            auto channels = dispatcher::make_dispatcher_channels(io_.get_executor());
            auto port = driver::open_serial(io_.get_executor(), module.path(), 115200);
            if (!port) throw std::runtime_error(port.error());
            dispatcher::DispatcherTask task(
                std::make_unique<driver::ModuleDriver>(std::move(*port), 30s),
                std::make_shared<fakes::MemoryEnrollmentStore>(), nullptr, nullptr,
                std::move(channels.events), std::move(channels.requests));
            handle_.emplace(channels.handle);
            dispatcher_done_ =
                asio::co_spawn(io_, dispatcher::DispatcherTask::run(std::move(task)), asio::use_future);
            mqtt::MqttConfig config{"127.0.0.1", mqtt_port, "zelvo-tamsor", 10s};
            broker_done_ =
                asio::co_spawn(io_, mqtt::run_mqtt(config, channels.handle), asio::use_future);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    // Call after the MQTT broker has stopped: the broker side ends, then the dispatcher.
    ~Service() {
        asio::post(io_, [this] { handle_.reset(); });  // the last handle ends the queue, on the loop
        broker_done_.wait_for(20s);
        dispatcher_done_.wait_for(20s);
        io_.stop();
        thread_.join();
    }

    // `total` pings through the dispatcher handle, `window` at a time.
    Figures dispatcher_pings(std::size_t total, std::size_t window) {
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        auto rtts = std::make_shared<std::vector<double>>(total, -1.0);
        std::vector<std::future<void>> workers;
        const double busy_before = machine_busy_us();
        auto begin = Clock::now();
        for (std::size_t w = 0; w < window; ++w) {
            workers.push_back(asio::co_spawn(
                io_,
                [h = *handle_, next, rtts, total]() -> asio::awaitable<void> {
                    for (;;) {
                        std::size_t i = next->fetch_add(1);
                        if (i >= total) co_return;
                        dispatcher::Request ping = dispatcher::req::Ping{};
                        auto sent = Clock::now();
                        auto r = co_await h.request(std::move(ping));
                        if (r && std::holds_alternative<dispatcher::resp::Pong>(*r))
                            (*rtts)[i] = std::chrono::duration<double, std::micro>(Clock::now() - sent)
                                             .count();
                    }
                },
                asio::use_future));
        }
        for (auto& w : workers) w.wait();
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const double busy = machine_busy_us() - busy_before;
        std::vector<double> answered;
        for (double v : *rtts)
            if (v >= 0) answered.push_back(v);
        auto f = summarise(std::move(answered), total, seconds);
        if (f.answered > 0) f.machine_cpu_us = busy / static_cast<double>(f.answered);
        return f;
    }

private:
    asio::io_context io_{1};
    std::optional<dispatcher::DispatcherHandle> handle_;
    std::thread thread_;
    std::future<bool> dispatcher_done_;
    std::future<std::expected<void, mqtt::MqttError>> broker_done_;
};

// Sends everything written to standard output (the service's log lines) to a file while alive.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::filesystem::path& path) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

enum Peer : int {
    EchoFloor = 0,
    ServiceLogged = 1,
    ServiceQuiet = 2,
    EchoWithModule = 3,
    DispatcherAlone = 4  // the same pings through the dispatcher handle, without MQTT
};

// One row of the table: a peer, the broker's configuration and the load client's manners.
struct Row {
    Peer peer;
    bool as_installed = false;  // mosquitto as Debian installs it: Nagle's algorithm on
    bool quick_client = false;  // the load client acknowledges each packet at once
    const char* name = "";
};
// In the table's order. The dispatcher alone runs once, after the rounds.
constexpr Row kRows[] = {
    {EchoFloor, false, false, "echo floor"},
    {ServiceLogged, false, false, "service, default log filter"},
    {ServiceQuiet, false, false, "service, logging off"},
    {EchoWithModule, false, false, "echo + module exchange"},
    {EchoFloor, true, false, "installed: echo floor"},
    {ServiceQuiet, true, false, "installed: service"},
    {EchoFloor, true, true, "installed: echo, quick client"},
    {ServiceQuiet, true, true, "installed: service, quick client"},
    {DispatcherAlone, false, false, "dispatcher alone (no MQTT)"},
};
constexpr std::size_t kRowCount = std::size(kRows);
constexpr std::size_t kDispatcherRow = kRowCount - 1;
constexpr std::size_t row_of(Peer peer, bool as_installed, bool quick_client) {
    for (std::size_t i = 0; i < kRowCount; ++i)
        if (kRows[i].peer == peer && kRows[i].as_installed == as_installed &&
            kRows[i].quick_client == quick_client)
            return i;
    return kRowCount;
}

// Each round runs every row once, in turn, so that a slow spell of the machine falls on all of
// them; a row reports the median over the rounds, and its ratios are the medians of each
// round's ratio to that round's floor.
constexpr int kRounds = 3;
std::map<std::size_t, std::map<std::size_t, std::vector<Figures>>> g_results;  // window, row, rounds

// A client that waits for the broker's delayed packets (broker as installed, client without
// quick acknowledgements) pays up to 40 ms a request one at a time: fewer of them say as much.
std::size_t requests_for(const Row& row, std::size_t window) {
    if (window != 1) return kRequests;
    return row.as_installed && !row.quick_client ? kSerialRequests / 10 : kSerialRequests;
}

Figures run_row(const Row& row, std::size_t window) {
    const std::size_t total = requests_for(row, window);
    const std::size_t warm_up = std::min(kWarmUp, total / 2);
    MosquittoBroker broker(testing::BrokerOptions{.as_installed = row.as_installed});
    if (row.peer == EchoFloor) {
        EchoClient echo(broker.port());
        LoadClient load(broker.port(), "/bench/echo/request/", "/bench/echo/reply/", kPing,
                        row.quick_client);
        load.run(warm_up, window);
        return load.run(total, window);
    }
    sim::ModuleSim module;  // answers at once: no wire time
    if (row.peer == EchoWithModule) {
        ModuleEchoClient echo(broker.port(), module.path());
        LoadClient load(broker.port(), "/bench/echo/request/", "/bench/echo/reply/", kPong,
                        row.quick_client);
        load.run(warm_up, window);
        return load.run(total, window);
    }
    std::optional<StdoutToFile> logs;
    if (row.peer == ServiceLogged) {
        log::init(log::Filter::default_filter(), false);
        logs.emplace(std::filesystem::temp_directory_path() / "bench_broker_service.log");
    } else {
        log::init(*log::Filter::parse("off"), false);  // the broker side's end is expected here
    }
    Figures f;
    {
        Service service(module, broker.port());
        if (row.peer == DispatcherAlone) {
            service.dispatcher_pings(warm_up, window);
            f = service.dispatcher_pings(total, window);
        } else {
            LoadClient load(broker.port(), "/tamsor/v2/request/", "/tamsor/v2/reply/", kPong,
                            row.quick_client);
            load.run(warm_up, window);
            f = load.run(total, window);
        }
        broker.stop();
    }
    logs.reset();
    log::init(*log::Filter::parse("warn"), false);
    return f;
}

void BM_V2PingRounds(benchmark::State& state) {
    const auto window = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round)
            for (std::size_t row = 0; row < kDispatcherRow; ++row)
                g_results[window][row].push_back(run_row(kRows[row], window));
        g_results[window][kDispatcherRow].push_back(run_row(kRows[kDispatcherRow], window));
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Field>
double median_of(const std::vector<Figures>& runs, Field field) {
    std::vector<double> v;
    for (const auto& f : runs) v.push_back(field(f));
    return median(std::move(v));
}

void print_summary() {
    std::printf("\nv2 ping round trips, %zu requests with %zu in flight (and %zu one at a time, %zu "
                "for a client that waits for the broker's delayed packets), medians of %d rounds (the "
                "dispatcher alone: one run); ratios to the echo floor on the tuned broker\n",
                kRequests, kInFlight, kSerialRequests, kSerialRequests / 10, kRounds);
    std::printf("%-34s %9s %10s %10s %10s %11s %6s %6s %11s %10s %10s %10s\n", "peer", "in flight",
                "p50 us", "p99 us", "max us", "req/s", "lost", "wrong", "cpu us/req", "p50/floor",
                "p99/floor", "rps/floor");
    std::map<std::size_t, std::map<std::size_t, double>> p50_ratio, p50_us, cpu_us;  // window, row
    for (std::size_t window : {kInFlight, std::size_t{1}}) {
        auto& rows = g_results[window];
        const auto& floor = rows[row_of(EchoFloor, false, false)];
        for (const auto& [row, runs] : rows) {
            auto pick = [&](auto field) { return median_of(runs, field); };
            // Each run against its own round's floor (the single dispatcher run: the median floor).
            auto ratio = [&](auto field) {
                const bool paired = runs.size() == floor.size();
                std::vector<double> v;
                for (std::size_t i = 0; i < runs.size(); ++i) {
                    double base = paired ? field(floor[i]) : median_of(floor, field);
                    if (base > 0) v.push_back(field(runs[i]) / base);
                }
                return median(std::move(v));
            };
            double max_us = 0;
            std::size_t lost = 0, wrong = 0;
            for (const auto& f : runs) {
                max_us = std::max(max_us, f.max_us);
                lost += f.lost;
                wrong += f.wrong;
            }
            p50_us[window][row] = pick([](const Figures& f) { return f.p50_us; });
            cpu_us[window][row] = pick([](const Figures& f) { return f.machine_cpu_us; });
            std::printf("%-34s %9zu %10.0f %10.0f %10.0f %11.0f %6zu %6zu %11.0f", kRows[row].name,
                        window, p50_us[window][row], pick([](const Figures& f) { return f.p99_us; }),
                        max_us, pick([](const Figures& f) { return f.rps; }), lost, wrong,
                        cpu_us[window][row]);
            if (&runs != &floor && !floor.empty()) {
                p50_ratio[window][row] = ratio([](const Figures& f) { return f.p50_us; });
                std::printf(" %10.2f %10.2f %10.2f", p50_ratio[window][row],
                            ratio([](const Figures& f) { return f.p99_us; }),
                            ratio([](const Figures& f) { return f.rps; }));
            }
            std::printf("\n");
        }
    }
    const std::size_t quiet = row_of(ServiceQuiet, false, false);
    const std::size_t logged = row_of(ServiceLogged, false, false);
    const std::size_t reference = row_of(EchoWithModule, false, false);
    std::printf("goal: service p50 within %.1fx the echo floor at %zu in flight, no request lost\n",
                kGoalP50Ratio, kInFlight);
    // The least a ping can cost here, beside the service: what is left is the service's own.
    for (std::size_t window : {kInFlight, std::size_t{1}}) {
        auto& r = p50_ratio[window];
        if (r[reference] > 0)
            std::printf("at %zu in flight: echo + module exchange %.2fx the floor, service "
                        "(logging off) %.2fx, i.e. %.2fx the echo + module exchange\n",
                        window, r[reference], r[quiet], r[quiet] / r[reference]);
    }
    // Goals of the one-loop service: at 32 in flight p50 <= 0.6x and CPU per request <= 0.7x the
    // echo + module exchange, one at a time p50 <= 0.9x; the default log filter within 1.1x of
    // logging off.
    for (std::size_t window : {kInFlight, std::size_t{1}})
        if (cpu_us[window][reference] > 0 && p50_ratio[window][quiet] > 0)
            std::printf("at %zu in flight: service CPU per request %.2fx the echo + module "
                        "exchange; default log filter p50 %.2fx logging off\n",
                        window, cpu_us[window][quiet] / cpu_us[window][reference],
                        p50_ratio[window][logged] / p50_ratio[window][quiet]);
    // The broker as installed next to the tuned one: what is left with a quick client is ours;
    // what a client without quick acknowledgements adds lies on its own connection.
    for (std::size_t window : {kInFlight, std::size_t{1}}) {
        auto& us = p50_us[window];
        auto over = [&](Peer peer, bool quick) {
            const double tuned = us[row_of(peer, false, false)];
            return tuned > 0 ? us[row_of(peer, true, quick)] / tuned : 0.0;
        };
        std::printf("at %zu in flight, p50 with the broker as installed / tuned: service %.2fx with "
                    "a quick client, %.2fx with a plain one; echo floor %.2fx and %.2fx\n",
                    window, over(ServiceQuiet, true), over(ServiceQuiet, false),
                    over(EchoFloor, true), over(EchoFloor, false));
    }
}

}  // namespace

BENCHMARK(BM_V2PingRounds)
    ->ArgName("in_flight")
    ->Arg(kInFlight)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    log::init(*log::Filter::parse("warn"), false);
    std::printf("load average at start: %s (%u cores)\n", loadavg().c_str(),
                std::thread::hardware_concurrency());
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    std::printf("load average at end: %s\n", loadavg().c_str());
    benchmark::Shutdown();
    return 0;
}
