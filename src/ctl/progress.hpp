// Progress of a long operation (a backup, a restore, a sync): a bar redrawn in place on a
// terminal, and one plain line per tenth when the output goes to a file or a pipe, where a
// redrawn line would only fill the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace tamsor::ctl {

// "[########----------------------]   800/3000  40.0/s  55s left"; the rate and the time left
// appear once something is done and time has passed.
std::string progress_bar(std::size_t done, std::size_t total, std::chrono::duration<double> elapsed,
                         std::size_t width = 30);

// "2m05s", "1h02m", "7s".
std::string short_duration(std::chrono::duration<double> d);

// The highest tenth (0..10) that `done` of `total` has reached; 10 only when all is done.
int tenth_reached(std::size_t done, std::size_t total);

class Progress {
public:
    Progress(std::string label, bool terminal, std::FILE* out = stdout);
    // Draws the bar (at most ten times a second) or prints a line when a new tenth is reached.
    void update(std::size_t done, std::size_t total);
    // Leaves the line of the bar, so that what follows starts on a line of its own.
    void finish();

private:
    std::string label_;
    bool terminal_;
    std::FILE* out_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> last_draw_;
    int last_tenth_ = 0;
    bool drawn_ = false;
};

}  // namespace tamsor::ctl
