// lintrim: rewrites one text file in place so that every line ends in a
// single LF.
//
// Exit status: 0 after a conversion, or when nothing needed converting (a
// file already converted, or not text); 1 for a wrong argument count; 2
// after any failure or refusal. Standard output carries the banner alone,
// so what becomes of it is said but never changes the status.

#include "convert/convert.hpp"
#include "convert/progress.hpp"
#include "convert/signals.hpp"

#include <cerrno>
#include <csignal>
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

// Puts /dev/null on descriptor fd if it is closed; returns 0 or the errno of
// the failure. Otherwise the input could open as that descriptor, and anything
// written to standard output or error would land in the file being converted.
int hold_open(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return 0;
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0) return errno;
    if (null == fd) return 0;
    int err = ::dup2(null, fd) == fd ? 0 : errno;
    ::close(null);
    return err;
}

// Flushes standard output and closes it, then holds its descriptor open on
// /dev/null; reports any failure, which costs the run nothing: standard
// output carries only the banner, never the tool's product.
void close_stdout() {
    bool failed = std::ferror(stdout) != 0;
    int err = EIO;
    if (std::fclose(stdout) != 0) {
        failed = true;
        err = errno;
    }
    if (failed) lintrim::report("standard output", err);
    if ((err = hold_open(STDOUT_FILENO)) != 0) lintrim::report("/dev/null", err);
}

} // namespace

int main(int argc, char* argv[]) {
    if (hold_open(STDERR_FILENO) != 0) return 2;
    // A closed pipe on standard output is a failure to report like any other,
    // not a silent death.
    (void)std::signal(SIGPIPE, SIG_IGN);
    print_banner();
    if (argc != 2) {
        (void)std::fputs(usage, stdout); // checked as standard output closes
        close_stdout();
        return 1;
    }
    // Nothing else goes to standard output, so it is closed before the file is
    // touched: whatever becomes of the banner is said before the file's fate,
    // and cannot change it.
    close_stdout();
    if (hold_open(STDOUT_FILENO) != 0) return 2; // else the input could open as it
    lintrim::install_interrupt_handlers();

    const std::string path = argv[1];
    lintrim::progress_begin(path);
    bool ok = false;
    try {
        auto conversion = lintrim::convert_to_temp(path);
        ok = conversion && lintrim::replace_input(path, *conversion);
        if (ok && conversion->recovered) {
            lintrim::add_to_reports({});
            lintrim::report(path, "finished an interrupted conversion");
        }
    } catch (const std::bad_alloc&) {
        // Unwound like any failure: an unfinished temporary file is removed.
        lintrim::report(path, std::strerror(ENOMEM));
    }
    lintrim::progress_clear();
    lintrim::reraise_interrupt();
    return ok ? 0 : 2;
}
