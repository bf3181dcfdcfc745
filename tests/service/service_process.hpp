// The service binary as a child process: environment in, log lines out, signals, exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamsor::testing {

// Runs the service in a forked child and reads its combined stdout and stderr in a background
// thread, which splits them into lines under mutex_ and wakes waiters through cv_; status_ is only
// set by wait_exit, which the destructor also calls.
class ServiceProcess {
public:
    // `journal`: JOURNAL_STREAM names the pipe the output goes to, as systemd names journald's
    // stream for a service, so that the service writes its lines for the journal.
    explicit ServiceProcess(std::map<std::string, std::string> env, bool journal = false) {
        int fds[2];
        // fds[1], the write end, becomes both stdout and stderr of the child.
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        if (journal) {
            // The device and inode of the write end, joined as "dev:ino", identify the pipe; they
            // are computed before the fork so the child's environment carries them.
            struct stat out {};
            if (::fstat(fds[1], &out) != 0) throw std::runtime_error("fstat");
            env["JOURNAL_STREAM"] = std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            // storage owns the strings so the char pointers in envp stay valid until execve;
            // NO_COLOR=1 comes first, then the map's entries in key order.
            std::vector<std::string> storage;
            storage.push_back("NO_COLOR=1");
            for (auto& [k, v] : env) storage.push_back(k + "=" + v);
            std::vector<char*> envp;
            for (auto& s : storage) envp.push_back(s.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(ZELVO_TAMSOR_BIN), nullptr};
            ::execve(ZELVO_TAMSOR_BIN, argv, envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent keeps only the read end, so read sees end of file once every holder of the
        // write end has closed it.
        fd_ = fds[0];
        // Started after fd_ is set, since the thread reads from it at once.
        reader_ = std::thread([this] { read_output(); });
    }
    ~ServiceProcess() {
        // A child whose exit was never collected is killed and reaped here; the join below only
        // returns once the reader reaches end of file.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }

    pid_t pid() const { return pid_; }
    void interrupt() { ::kill(pid_, SIGINT); }
    void kill_hard() { ::kill(pid_, SIGKILL); }

    // Waits for a line containing `text`; returns it.
    std::optional<std::string> wait_line(const std::string& text,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        // Each wake rescans every line and keeps the first match; end of output without a match,
        // or the time-out, leaves found empty.
        cv_.wait_for(lock, timeout, [&] {
            for (auto& l : lines_)
                if (l.find(text) != std::string::npos) {
                    found = l;
                    return true;
                }
            return eof_;
        });
        return found;
    }

    // The exit status once the process ended (-1 for a signal), or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // A child can be reaped only once, so later calls return the cached status.
        if (status_) return status_;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int raw;
            // Polls every 20 ms with WNOHANG; a 20 s time-out gives about 1000 polls.
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                // A failed execve shows up here as 127.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    std::vector<std::string> lines() {
        // Returns a copy, so callers iterate without holding the lock.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string output() {
        std::string out;
        for (auto& l : lines()) out += l + "\n";
        return out;
    }
    // When the first line containing `text` was read, or nothing.
    std::optional<std::chrono::steady_clock::time_point> arrival_of(const std::string& text) {
        std::lock_guard lock(mutex_);
        // lines_ and arrivals_ line up index for index because the reader pushes to both under the
        // same lock.
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return arrivals_[i];
        return std::nullopt;
    }
    // The position of the first line containing `text`, or -1.
    int index_of(const std::string& text) {
        // Works on a snapshot, so lines arriving meanwhile cannot shift the result.
        auto ls = lines();
        for (std::size_t i = 0; i < ls.size(); ++i)
            if (ls[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

private:
    void read_output() {
        std::string partial;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // Zero (end of file) or an error ends the loop.
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
            std::size_t pos;
            // One read may hold several lines or part of one: "a\nb" pushes "a" and keeps "b" in
            // partial for the next read.
            while ((pos = partial.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, pos));
                arrivals_.push_back(std::chrono::steady_clock::now());
                partial.erase(0, pos + 1);
                cv_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        // Trailing text without a newline still becomes the last line.
        if (!partial.empty()) {
            lines_.push_back(partial);
            arrivals_.push_back(std::chrono::steady_clock::now());
        }
        // Lets wait_line give up early instead of waiting out its time-out.
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;  // one per line
    bool eof_ = false;
    std::optional<int> status_;
};

}  // namespace tamsor::testing
