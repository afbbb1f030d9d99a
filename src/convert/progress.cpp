/*
 * Shows a single self-overwriting progress line on standard error, through one State that persists
 * across calls. progress_begin resets the terminal check, stores the quoted name and starts the
 * clock, so it comes before progress for each file. progress waits a second, throttles, then
 * checks once whether standard error is a terminal. progress_clear erases a shown line.
 */
#include "progress.hpp"

#include "quote.hpp"

#include <ctime>
#include <string>
#include <unistd.h>

namespace lintrim {

namespace {

struct State {
    int terminal = -1; // asked only once a run has lasted a second: -1 until then
    bool shown = false;
    std::string name;
    timespec began{};
    timespec last{};
};

State& state() {
    static State s;
    return s;
}

double seconds_between(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

void put(const std::string& s) {
    for (std::size_t at = 0; at < s.size();) {
        const ssize_t n = ::write(STDERR_FILENO, s.data() + at, s.size() - at);
        if (n <= 0) return; // a terminal that fails is not worth a report
        at += static_cast<std::size_t>(n);
    }
}

} // namespace

void progress_begin(std::string_view path) {
    State& s = state();
    // Resetting to -1 makes each run ask isatty again once it passes its first second.
    s.terminal = -1;
    s.name = quote(path);
    ::clock_gettime(CLOCK_MONOTONIC, &s.began);
}

void progress(std::string_view what, off_t done, off_t total) {
    State& s = state();
    if (s.terminal == 0 || total <= 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // After a second, ten times a second at most.
    if (seconds_between(s.began, now) < 1.0 || (s.shown && seconds_between(s.last, now) < 0.1))
        return;
    if (s.terminal < 0) s.terminal = ::isatty(STDERR_FILENO) == 1 ? 1 : 0;
    if (s.terminal == 0) return;
    s.last = now;
    s.shown = true;
    // Truncates toward zero: done 1023 of total 2048 shows 49%.
    const long pct =
        static_cast<long>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    // The \r returns to the line's start and \033[K erases whatever a longer earlier line left.
    put("\rlintrim: " + s.name + ": " + std::string(what) + " " + std::to_string(pct) + "%\033[K");
}

void progress_clear() {
    State& s = state();
    if (!s.shown) return;
    s.shown = false;
    put("\r\033[K");
}

} // namespace lintrim
