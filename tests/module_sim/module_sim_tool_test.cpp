// The interactive tool as its users drive it: the pty path first, then control lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.hpp"

// The environment handed unchanged to the spawned tool.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tamsor::protocol::Command;
using tamsor::protocol::ResponseCode;

// Runs the simulator tool as a child process with its stdin and stdout on pipes, so a test can
// type control lines and read what the tool prints, and kills and reaps it on destruction if it is
// still running.
class Tool {
  public:
    explicit Tool(std::vector<std::string> args) {
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions place the
        // child's ends on descriptors 0 and 1, where they survive exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The executable path also serves as argv[0].
        args.insert(args.begin(), TAMSOR_MODULE_SIM_EXE);
        std::vector<char*> argv;
        // argv points into args, which stays alive until posix_spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, TAMSOR_MODULE_SIM_EXE, &actions, nullptr, argv.data(), environ) !=
            0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends were closed in the parent so that closing stdin_ gives the tool end of
        // file and reads from stdout_ return 0 once the tool exits.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Closing stdin first, then killing and reaping any child not already reaped by wait_exit,
    // leaves no stray or zombie process after a test.
    ~Tool() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }

    void say(const std::string& line) {
        auto text = line + "\n";
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_stdin() {
        ::close(stdin_);
        // Marking the descriptor closed keeps the destructor from closing it a second time.
        stdin_ = -1;
    }
    // The next output line, if one comes in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 3s) {
        // One deadline spans all reads for this line; output past the first newline stays in
        // buffer_ for later calls.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            // Time used up, a poll timeout or a poll error gives nullopt, and any partial line
            // stays in buffer_.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[512];
            auto n = ::read(stdout_, buf, sizeof buf);
            // End of output, as after the tool exits, also ends the wait.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Skips lines until one containing `text`.
    bool expect(const std::string& text) {
        // Each line() gets its own timeout, so the search ends only when the tool stays quiet for
        // 3 s or closes its output.
        while (auto l = line())
            if (l->find(text) != std::string::npos) return true;
        return false;
    }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 3s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG lets the loop poll every 10 ms until the deadline; a normal exit returns its
            // status and death by a signal returns the negated signal number.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Recording the exit keeps the destructor from signalling a pid already reaped.
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

// A raw-mode client of the tool's pty; unlike Client it leaves the line speed as tcgetattr
// reported it.
class Port {
  public:
    explicit Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) throw std::runtime_error("open " + path);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~Port() { ::close(fd_); }
    std::optional<tamsor::protocol::ResponsePacket> ask(Command c, std::uint32_t parameter = 0,
                                                        std::chrono::milliseconds timeout = 2s) {
        ::tcflush(fd_, TCIFLUSH);
        // Pending input was flushed just before, so a late answer from an earlier step cannot be
        // read as this one.
        auto packet = tamsor::protocol::encode_command(c, parameter);
        // Command and response packets are both 12 bytes here.
        if (::write(fd_, packet.data(), packet.size()) != 12) return std::nullopt;
        std::uint8_t answer[12];
        std::size_t got = 0;
        while (got < sizeof answer) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout applies to each wait for data rather than to the whole answer.
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
            auto n = ::read(fd_, answer + got, sizeof answer - got);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        auto parsed = tamsor::protocol::parse_response(answer);
        // Unlike Client, a malformed answer gives nullopt instead of throwing.
        if (!parsed) return std::nullopt;
        return *parsed;
    }

  private:
    int fd_;
};

TEST(ModuleSimTool, FollowsControlLinesAndReportsWhatItDoes) {
    Tool tool({});
    // The tool's first output line is the pty path.
    auto path = tool.line();
    ASSERT_TRUE(path.has_value());
    ASSERT_TRUE(path->starts_with("/dev/pts/")) << *path;
    Port port(*path);

    auto lifted = port.ask(Command::Capture);
    ASSERT_TRUE(lifted.has_value());
    EXPECT_EQ(lifted->code, ResponseCode::Nack);
    // The tool logs each received command after <- and each answer after ->.
    EXPECT_TRUE(tool.expect("<- Capture 0"));
    EXPECT_TRUE(tool.expect("-> Capture Nack FingerIsNotPressed"));

    tool.say("press thumb");
    ASSERT_TRUE(tool.expect("finger 'thumb' pressed"));
    EXPECT_EQ(port.ask(Command::Capture)->code, ResponseCode::Ack);

    // A nack line queues a Nack for the next command of that name; its value may be hex or
    // decimal, and an unknown command name prints usage.
    tool.say("nack Capture 0x100C");
    ASSERT_TRUE(tool.expect("next Capture answered with Nack BadFinger"));
    auto nacked = port.ask(Command::Capture);
    ASSERT_TRUE(nacked.has_value());
    EXPECT_EQ(nacked->parameter, 0x100Cu);
    tool.say("nack Capture 4107");  // decimal 0x100B
    ASSERT_TRUE(tool.expect("Nack TurnErr"));
    EXPECT_EQ(port.ask(Command::Capture)->parameter, 0x100Bu);
    tool.say("nack NoSuchCommand 1");
    EXPECT_TRUE(tool.expect("usage: nack"));

    tool.say("silent on");
    ASSERT_TRUE(tool.expect("silent on"));
    EXPECT_FALSE(port.ask(Command::Open, 0, 150ms).has_value());
    tool.say("silent off");
    ASSERT_TRUE(tool.expect("silent off"));

    // With the cooperative user set, Capture still acks after the lift, so the whole enrollment
    // into slot 2 completes without any press line.
    tool.say("cooperative thumb");
    ASSERT_TRUE(tool.expect("cooperative user with finger 'thumb'"));
    tool.say("lift");
    ASSERT_TRUE(tool.expect("finger lifted"));
    for (auto [command, parameter] : {std::pair{Command::EnrollStart, 2u},
                                      {Command::Capture, 1u},
                                      {Command::Enroll1, 0u},
                                      {Command::Capture, 1u},
                                      {Command::Enroll2, 0u},
                                      {Command::Capture, 1u},
                                      {Command::Enroll3, 0u}}) {
        auto r = port.ask(command, parameter);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, ResponseCode::Ack) << tamsor::protocol::command_name(command);
    }
    tool.say("slots");
    ASSERT_TRUE(tool.expect("1 occupied slot(s): 2"));
    tool.say("frobnicate");
    EXPECT_TRUE(tool.expect("unknown command: frobnicate"));
    // quit ends the tool with exit status 0.
    tool.say("quit");
    EXPECT_EQ(tool.wait_exit(), 0);
}

TEST(ModuleSimTool, KeepsServingAfterStdinClosesAndEmulatesTheWire) {
    Tool tool({"--baud-emulation", "9600"});
    auto path = tool.line();
    ASSERT_TRUE(path.has_value());
    ASSERT_TRUE(tool.expect("wire-time emulation at 9600 baud"));
    // Closing stdin does not stop the tool; it reports it and keeps serving the pty.
    tool.close_stdin();
    ASSERT_TRUE(tool.expect("stdin closed"));
    Port port(*path);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(port.ask(Command::Open).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);  // 24 bytes at 9600 baud
    ::kill(tool.pid(), SIGTERM);
    EXPECT_EQ(tool.wait_exit(), -SIGTERM);
}

TEST(ModuleSimTool, RejectsUnknownOptions) {
    Tool tool({"--frob"});
    // An unknown option makes the tool exit with status 2.
    EXPECT_EQ(tool.wait_exit(), 2);
}

}  // namespace
