// zelvo-tamsor-ctl as a child process, as an operator's shell runs it: the tests' and the
// benchmarks' one way to start it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tamsor::testing {

struct CtlRun {
    std::optional<int> status;  // none: still running at the time-out (then killed)
    std::string out, err;
    std::chrono::milliseconds took{0};
};

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the tool with the environment (nothing inherited) and standard input from /dev/null,
// so that it sees no terminal.
inline CtlRun run_ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::filesystem::path& scratch, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto out_path = scratch / "ctl.out", err_path = scratch / "ctl.err";
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<std::string> storage;
        for (auto& [k, v] : env) storage.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : storage) envp.push_back(s.data());
        envp.push_back(nullptr);
        // A settings file on this machine must not leak in, unless the test names one.
        std::vector<std::string> argv_storage{ZELVO_TAMSOR_CTL_BIN};
        if (args.empty() || args[0] != "--env-file") {
            argv_storage.push_back("--env-file");
            argv_storage.push_back("/dev/null");
        }
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execve(ZELVO_TAMSOR_CTL_BIN, argv.data(), envp.data());
        ::_exit(127);
    }
    CtlRun run;
    while (std::chrono::steady_clock::now() - start < limit) {
        int raw;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        // Short: the benchmarks time the tool's whole run with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!run.status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

inline std::string show(const CtlRun& r) {
    return "status " + (r.status ? std::to_string(*r.status) : std::string("none")) + "\n--- out\n" + r.out +
           "--- err\n" + r.err;
}

}  // namespace tamsor::testing
