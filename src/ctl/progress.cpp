/*
 * Formats a progress line and writes it in one of two ways. On a terminal, update redraws a single
 * line in place with a carriage return and an erase-to-end-of-line escape, at most every 100 ms
 * unless done has reached total. Otherwise it prints a new line only when tenth_reached passes the
 * last tenth printed. finish ends a drawn bar's line.
 */
#include "ctl/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tamsor::ctl {

std::string short_duration(std::chrono::duration<double> d) {
    // Negative durations clamp to 0 and the count rounds to whole seconds: 125.4 gives 125, shown
    // as 2m05s; 3725 gives 1h02m, dropping seconds.
    auto s = static_cast<long long>(std::llround(std::max(0.0, d.count())));
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
    return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

std::string progress_bar(std::size_t done, std::size_t total, std::chrono::duration<double> elapsed,
                         std::size_t width) {
    done = std::min(done, total);
    // Clamping done first keeps filled at most width, so width - filled cannot wrap; done 800 of
    // 3000 at width 30 gives 8 hashes, and total 0 gives a full bar.
    std::size_t filled = total == 0 ? width : done * width / total;
    std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
    auto digits = fmt::format("{}", total).size();
    std::string out = fmt::format("{} {:>{}}/{}", bar, done, digits, total);
    if (done > 0 && elapsed.count() > 0) {
        double rate = static_cast<double>(done) / elapsed.count();
        out += fmt::format("  {:.1f}/s", rate);
        if (done < total)
            out += "  " + short_duration(std::chrono::duration<double>(
                              static_cast<double>(total - done) / rate)) + " left";
    }
    return out;
}

int tenth_reached(std::size_t done, std::size_t total) {
    if (total == 0 || done >= total) return 10;
    return static_cast<int>(done * 10 / total);
}

Progress::Progress(std::string label, bool terminal, std::FILE* out)
    : label_(std::move(label)), terminal_(terminal), out_(out) {}

void Progress::update(std::size_t done, std::size_t total) {
    auto now = std::chrono::steady_clock::now();
    if (terminal_) {
        // A bar drawn for every template would cost more than the work on a slow console.
        if (done < total && last_draw_ && now - *last_draw_ < std::chrono::milliseconds(100))
            return;
        last_draw_ = now;
        fmt::print(out_, "\r{} {}\033[K", label_, progress_bar(done, total, now - start_));
        std::fflush(out_);
        drawn_ = true;
        return;
    }
    int tenth = tenth_reached(done, total);
    // last_tenth_ starts at 0, so the first line comes at 10%, and a jump across several tenths
    // prints one line.
    if (tenth <= last_tenth_) return;
    last_tenth_ = tenth;
    fmt::print(out_, "{}: {}% ({}/{})\n", label_, total == 0 ? 100 : done * 100 / total, done, total);
    std::fflush(out_);
}

void Progress::finish() {
    if (terminal_ && drawn_) {
        fmt::print(out_, "\n");
        std::fflush(out_);
    }
    drawn_ = false;
}

}  // namespace tamsor::ctl
