// lintrim: rewrites one text file in place so that every line ends in a
// single LF.
//
// Exit status: 0 after a conversion (or when nothing needed converting),
// 1 for a wrong argument count, 2 after any failure.

#include "convert/convert.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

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
    print_banner();
    if (argc != 2) {
        (void)std::fputs(usage, stdout); // checked as standard output closes
        return close_stdout() ? 1 : 2;
    }
    // The banner goes out before the file is touched, so that a run that
    // cannot write it fails without having changed anything.
    if (std::fflush(stdout) != 0) {
        lintrim::report("standard output", errno);
        return 2;
    }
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
    return close_stdout() && ok ? 0 : 2;
}
