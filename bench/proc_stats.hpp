// What /proc says about a process and the machine, for the benchmarks that run processes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tamsor::bench_proc {

// /proc/<pid>/stat; empty once the process is gone.
inline std::string proc_stat(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// utime + stime, in seconds (0 once the process is gone); a zombie still shows its times.
inline double cpu_seconds(pid_t pid) {
    auto stat = proc_stat(pid);
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    // The command name may hold spaces: fields are counted after its closing parenthesis.
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The three load averages, as /proc/loadavg writes them.
inline std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace tamsor::bench_proc
