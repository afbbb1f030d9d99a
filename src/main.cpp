// lintrim: rewrites one text file in place so that every line ends in a
// single LF.
//
// Exit status: 0 after a conversion (or when nothing needed converting),
// 1 for a wrong argument count, 2 after any failure.

#include "convert/convert.hpp"
#include "convert/signals.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* banner[] = {
    "---------------------------------------------------\n",
    "lintrim.com  14-Apr-12  Written for Mac OS X 10.6.8\n",
    "Rewrites a file in place: every line ends in one LF\n",
    "Maintained by the lintrim authors - see lintrim(1).\n",
    "---------------------------------------------------\n",
};

constexpr const char* usage = "usage - lintrim <filespec>\n";

// Writes the five banner lines to standard output, unflushed; a failure
// shows when standard output is flushed.
void print_banner() {
    for (const char* line : banner)
        (void)std::fputs(line, stdout);
}

// Puts /dev/null on descriptor 2 if it is closed; returns false if that fails.
// Otherwise the input could open as descriptor 2, and a report meant for
// standard error would be written into the file being converted.
bool keep_stderr_open() {
    if (::fcntl(STDERR_FILENO, F_GETFD) != -1 || errno != EBADF) return true;
    int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0) return false;
    if (fd == STDERR_FILENO) return true;
    bool ok = ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    ::close(fd);
    return ok;
}

// Flushes standard output and closes it; reports and returns false on failure.
bool close_stdout() {
    bool failed = std::ferror(stdout) != 0;
    int err = EIO;
    if (std::fclose(stdout) != 0) {
        failed = true;
        err = errno;
    }
    if (failed) lintrim::report("standard output", err);
    return !failed;
}

} // namespace

int main(int argc, char* argv[]) {
    if (!keep_stderr_open()) return 2;
    print_banner();
    if (argc != 2) {
        (void)std::fputs(usage, stdout); // checked as standard output closes
        return close_stdout() ? 1 : 2;
    }
    // Nothing else goes to standard output, so it is closed before the file is
    // touched: a run that cannot write the banner fails having changed nothing,
    // and a converted file is never followed by a failure to close it.
    if (!close_stdout()) return 2;
    lintrim::install_interrupt_handlers();

    const std::string path = argv[1];
    bool ok = false;
    try {
        auto conversion = lintrim::convert_to_temp(path);
        ok = conversion && lintrim::replace_input(path, *conversion);
    } catch (const std::bad_alloc&) {
        // Unwound like any failure: an unfinished temporary file is removed.
        lintrim::report(path, std::strerror(ENOMEM));
    }
    lintrim::reraise_interrupt();
    return ok ? 0 : 2;
}
