// A real mosquitto broker on 127.0.0.1 and a free port, started and stopped by the test (plain,
// or with a password file, a TLS listener whose certificates the test makes, or subscriptions it
// refuses), and a plain libmosquitto test client with its own network thread.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamsor::testing {

inline std::uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool port_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A CA, a certificate for the broker on 127.0.0.1 (also named localhost) and a client
// certificate, all signed by that CA; EC keys, so that making them costs milliseconds.
struct TestPki {
    std::filesystem::path ca_cert, server_cert, server_key, client_cert, client_key;

    static TestPki make(const std::filesystem::path& dir) {
        TestPki p{dir / "ca.crt", dir / "server.crt", dir / "server.key", dir / "client.crt",
                  dir / "client.key"};
        auto log = (dir / "openssl.log").string();
        auto run = [&](const std::string& args) {
            std::string cmd = "openssl " + args + " >>'" + log + "' 2>&1";
            if (std::system(cmd.c_str()) != 0)
                throw std::runtime_error("openssl failed: " + args + " (see " + log + ")");
        };
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        auto q = [](const std::filesystem::path& f) { return " '" + f.string() + "'"; };
        run("req -x509" + ec + " -days 2 -subj /CN=tamsor-test-ca -keyout" +
            q(dir / "ca.key") + " -out" + q(p.ca_cert));
        auto sign = [&](const std::filesystem::path& cert, const std::filesystem::path& key,
                        const std::string& name, const std::string& extensions) {
            auto ext = cert, csr = cert;
            ext.replace_extension(".ext");
            csr.replace_extension(".csr");
            std::ofstream(ext) << extensions << "\n";
            run("req" + ec + " -subj /CN=" + name + " -keyout" + q(key) + " -out" + q(csr));
            run("x509 -req -days 2 -in" + q(csr) + " -CA" + q(p.ca_cert) + " -CAkey" +
                q(dir / "ca.key") + " -CAcreateserial -extfile" + q(ext) + " -out" + q(cert));
        };
        sign(p.server_cert, p.server_key, "127.0.0.1",
             "subjectAltName=IP:127.0.0.1,DNS:localhost");
        sign(p.client_cert, p.client_key, "tamsor-client", "extendedKeyUsage=clientAuth");
        return p;
    }
};

struct BrokerOptions {
    // Users and passwords (made with mosquitto_passwd); any: anonymous clients are refused.
    std::vector<std::pair<std::string, std::string>> users;
    // The listener speaks TLS with certificates made for this broker (`pki()`).
    bool tls = false;
    bool require_client_certificate = false;
    // Subscription filters the broker refuses to anonymous clients (SUBACK 0x80); the rest is
    // allowed. Only the dynamic security plugin refuses a SUBSCRIBE: an `acl_file` grants every
    // subscription and then withholds the messages it denies.
    std::vector<std::string> refused_subscriptions;
    // As Debian installs it: Nagle's algorithm left on for its connections (no
    // `set_tcp_nodelay`), which holds each small packet until the last one was acknowledged.
    bool as_installed = false;
};

// mosquitto's dynamic security plugin, where the distribution puts it.
inline std::filesystem::path dynamic_security_plugin() {
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
        auto candidate = dir.path() / "mosquitto_dynamic_security.so";
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    throw std::runtime_error("mosquitto_dynamic_security.so not found under /usr/lib");
}

class MosquittoBroker {
public:
    explicit MosquittoBroker(BrokerOptions options = {}) : port_(free_tcp_port()) {
        dir_ = std::filesystem::temp_directory_path() /
               ("tamsor-mosquitto-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
        std::filesystem::create_directories(dir_);
        std::ofstream conf(dir_ / "mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\npersistence false\n";
        if (!options.as_installed) conf << "set_tcp_nodelay true\n";
        if (options.tls) {
            pki_ = TestPki::make(dir_);
            conf << "cafile " << pki_.ca_cert.string() << "\ncertfile "
                 << pki_.server_cert.string() << "\nkeyfile " << pki_.server_key.string()
                 << "\nrequire_certificate "
                 << (options.require_client_certificate ? "true" : "false") << "\n";
        }
        if (!options.refused_subscriptions.empty()) {
            if (!options.users.empty())
                throw std::runtime_error("refused subscriptions are for anonymous clients only");
            // Anonymous clients get the role of the anonymous group; everything the role does
            // not deny is allowed by default.
            auto file = dir_ / "dynamic-security.json";
            std::ofstream acl(file);
            acl << R"({"defaultACLAccess":{"publishClientSend":true,"publishClientReceive":true,)"
                << R"("subscribe":true,"unsubscribe":true},"clients":[],)"
                << R"("groups":[{"groupname":"anonymous","roles":[{"rolename":"refused"}]}],)"
                << R"("roles":[{"rolename":"refused","acls":[)";
            for (std::size_t i = 0; i < options.refused_subscriptions.size(); ++i)
                acl << (i ? "," : "") << R"({"acltype":"subscribeLiteral","topic":")"
                    << options.refused_subscriptions[i] << R"(","priority":0,"allow":false})";
            acl << R"(]}],"anonymousGroup":"anonymous"})" << "\n";
            conf << "plugin " << dynamic_security_plugin().string()
                 << "\nplugin_opt_config_file " << file.string() << "\n";
        }
        if (options.users.empty()) {
            conf << "allow_anonymous true\n";
        } else {
            auto file = (dir_ / "passwords").string();
            for (std::size_t i = 0; i < options.users.size(); ++i) {
                auto& [user, password] = options.users[i];
                std::string cmd = "mosquitto_passwd" + std::string(i == 0 ? " -c" : "") +
                                  " -b '" + file + "' '" + user + "' '" + password + "'";
                if (std::system(cmd.c_str()) != 0)
                    throw std::runtime_error("mosquitto_passwd failed for " + user);
            }
            conf << "allow_anonymous false\npassword_file " << file << "\n";
        }
        // Started as root, mosquitto would become the mosquitto user before reading the key,
        // password and plugin files above, which are the test's own (0600, or written back).
        if (options.tls || !options.users.empty() || !options.refused_subscriptions.empty())
            conf << "user root\n";
        conf.close();
        start();
    }
    ~MosquittoBroker() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::freopen((dir_ / "mosquitto.log").c_str(), "a", stderr);
            std::freopen((dir_ / "mosquitto.log").c_str(), "a", stdout);
            ::execlp("mosquitto", "mosquitto", "-c", (dir_ / "mosquitto.conf").c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !port_open(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!port_open(port_)) throw std::runtime_error("mosquitto did not start");
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::uint16_t port() const { return port_; }
    // The certificates of a TLS broker (empty paths otherwise).
    const TestPki& pki() const { return pki_; }

private:
    std::uint16_t port_;
    std::filesystem::path dir_;
    TestPki pki_;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    std::string payload;
};

// A controller stand-in: subscribes, publishes and records what it receives.
class TestClient {
public:
    explicit TestClient(std::uint16_t port, std::string id = "tamsor-test-client") {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.c_str(), true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* c = static_cast<TestClient*>(self);
            std::lock_guard lock(c->mutex_);
            c->messages_.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen)});
            c->cv_.notify_all();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* c = static_cast<TestClient*>(self);
            std::lock_guard lock(c->mutex_);
            ++c->subacks_;
            c->cv_.notify_all();
        });
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("test client could not connect");
        mosquitto_loop_start(mosq_);
    }
    ~TestClient() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    // Returns once the broker acknowledged the subscription.
    void subscribe(const std::string& filter) {
        int before;
        {
            std::lock_guard lock(mutex_);
            before = subacks_;
        }
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return subacks_ > before; }))
            throw std::runtime_error("test client: no SUBACK for " + filter);
    }
    void publish(const std::string& topic, const std::string& payload, bool retain = false) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }
    // Waits until `pred` holds over the messages received so far.
    bool wait_for(std::function<bool(const std::vector<Message>&)> pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
    }
    bool wait_for_topic(const std::string& topic,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return wait_for(
            [&](const auto& ms) {
                for (auto& m : ms)
                    if (m.topic == topic) return true;
                return false;
            },
            timeout);
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    mosquitto* mosq_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    int subacks_ = 0;
};

}  // namespace tamsor::testing
