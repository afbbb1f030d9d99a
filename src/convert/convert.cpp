#include "convert.hpp"

#include "platform.hpp"
#include "signals.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lintrim {

namespace {

// Opens path for the conversion: reading and writing where allowed, reading
// alone otherwise, with the reason it is not writable left in write_err.
Fd open_input(const std::string& path, struct stat& st, int& write_err) {
    // Looked at before opening: opening a FIFO would block, and opening a
    // device can act on it.
    if (::stat(path.c_str(), &st) != 0) {
        report(path, errno);
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        report(path, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return Fd();
    }
    constexpr int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
        write_err = errno;
        fd = ::open(path.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) {
        report(path, errno);
        return Fd();
    }
    Fd input(fd);
    // The name may have been replaced between the stat and the open.
    if (::fstat(fd, &st) != 0) {
        report(path, errno);
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        report(path, "not a regular file");
        return Fd();
    }
    return input;
}

// Reads the input until the plan is known; reports and returns false on failure.
bool scan(const std::string& path, int fd, char* buf, Plan& plan) {
    ChangeScan scan;
    for (off_t off = 0;;) {
        if (interrupted() != 0) return false;
        ssize_t r = read_some(fd, buf, io_block_size, off);
        if (r < 0) {
            report(path, errno);
            return false;
        }
        if (r == 0 || scan.feed({buf, static_cast<std::size_t>(r)})) break;
        off += r;
    }
    plan = scan.finish();
    return true;
}

// Writes the converted input to the temporary file, from plan.from on, the
// unchanged prefix having been copied already; reports failures.
bool trim_into(const std::string& path, int in, TempFile& temp, off_t from, char* buf, char* out,
               off_t& length) {
    TrimState state;
    off_t in_off = from;
    off_t out_off = from;
    for (;;) {
        if (interrupted() != 0) return false;
        ssize_t r = read_some(in, buf, io_block_size, in_off);
        if (r < 0) {
            report(path, errno);
            return false;
        }
        std::size_t n = r == 0 ? trim_finish(state, out)
                               : trim_line_end(state, {buf, static_cast<std::size_t>(r)}, out);
        if (int err = write_all(temp.fd(), out, n, out_off); err != 0) {
            report(temp.path(), err);
            return false;
        }
        out_off += static_cast<off_t>(n);
        if (r == 0) break;
        in_off += r;
    }
    length = out_off;
    return true;
}

// True when the input still looks as it did when it was read, so that
// nobody's writes made meanwhile are overwritten; reports otherwise.
bool unchanged_since(const std::string& path, const Conversion& c) {
    struct stat now {};
    if (::fstat(c.input.get(), &now) != 0) {
        report(path, errno);
        return false;
    }
    const timespec was = modified_time(c.before);
    const timespec is = modified_time(now);
    if (now.st_size != c.before.st_size || is.tv_sec != was.tv_sec || is.tv_nsec != was.tv_nsec) {
        report(path, "changed while being converted; left as it is");
        return false;
    }
    return true;
}

#ifdef LINTRIM_FAULT_INJECTION
// Test builds only: the byte of the copy-back at which to fail, from
// LINTRIM_FAIL_COPYBACK_AT, or -1.
off_t injected_copyback_fault() {
    const char* at = std::getenv("LINTRIM_FAIL_COPYBACK_AT");
    return at != nullptr ? static_cast<off_t>(std::strtoll(at, nullptr, 10)) : -1;
}
#endif

// Copies the converted content over the input from `from` on and cuts the
// input to its new length; returns 0 or the errno of the failure, with the
// path it concerns in `what`.
int copy_back(const std::string& path, Conversion& c, std::string& what) {
    off_t len = c.length - c.plan.from;
    int err = 0;
#ifdef LINTRIM_FAULT_INJECTION
    if (off_t fail_at = injected_copyback_fault(); fail_at >= 0 && fail_at < len) {
        if (copy_range(c.temp.fd(), c.plan.from, c.input.get(), c.plan.from, fail_at, err) ==
            Side::none)
            err = EIO;
        what = path;
        return err;
    }
#endif
    Side failed = copy_range(c.temp.fd(), c.plan.from, c.input.get(), c.plan.from, len, err);
    what = failed == Side::source ? c.temp.path() : path;
    if (failed != Side::none) return err;
    // Cut only now: truncating first would leave a moment where the input
    // holds neither the old content nor the new.
    if (int err = truncate_file(c.input.get(), c.length); err != 0) return err;
    if (int err = flush_to_disk(c.input.get()); err != 0) return err;
    return c.input.close();
}

} // namespace

std::optional<Conversion> convert_to_temp(const std::string& path) {
    Conversion c;
    int write_err = 0;
    c.input = open_input(path, c.before, write_err);
    if (!c.input.valid()) return std::nullopt;

    Buffer buf(io_block_size);
    if (!scan(path, c.input.get(), buf.data(), c.plan)) return std::nullopt;
    if (c.plan.kind == Plan::Kind::none) return c;
    // A file that must change but cannot be written is refused before any work.
    if (write_err != 0) {
        report(path, write_err);
        return std::nullopt;
    }
    if (c.plan.kind == Plan::Kind::append_lf) {
        c.length = c.plan.from + 1;
        return c;
    }

    if (!c.temp.create(temp_dir())) return std::nullopt;
    // The unchanged prefix is copied by the kernel: no need to look at it again.
    int err = 0;
    if (Side failed = copy_range(c.input.get(), 0, c.temp.fd(), 0, c.plan.from, err);
        failed != Side::none) {
        report(failed == Side::source ? path : c.temp.path(), err);
        return std::nullopt;
    }
    Buffer out(io_block_size + 2);
    if (!trim_into(path, c.input.get(), c.temp, c.plan.from, buf.data(), out.data(), c.length))
        return std::nullopt;
    // The input is about to be overwritten: the copy must be on disk first.
    if ((err = flush_to_disk(c.temp.fd())) != 0) {
        report(c.temp.path(), err);
        return std::nullopt;
    }
    return c;
}

bool replace_input(const std::string& path, Conversion& c) {
    if (c.plan.kind == Plan::Kind::none) return true;

    // From here on an interrupt would leave the file half written: it waits
    // until the file is whole again.
    HoldInterrupts hold;
    if (interrupted() != 0 || !unchanged_since(path, c)) return false;

    if (c.plan.kind == Plan::Kind::append_lf) {
        if (int err = write_all(c.input.get(), &LF, 1, c.plan.from); err != 0) {
            report(path, err);
            return false;
        }
        int err = flush_to_disk(c.input.get());
        if (err == 0) err = c.input.close();
        if (err != 0) {
            report(path, err);
            return false;
        }
        return true;
    }

    std::string what;
    if (int err = copy_back(path, c, what); err != 0) {
        // The input may now be part new and part old; the temporary file
        // holds the only whole copy, so it stays.
        std::string reason = std::strerror(err);
        reason += "; the converted content is kept in ";
        reason += c.temp.path();
        c.temp.keep();
        report(what, reason);
        return false;
    }
    // The input is whole and on disk: the copy is no longer needed.
    if (int err = c.temp.handle().close(); err != 0) {
        report(c.temp.path(), err);
        return false;
    }
    return c.temp.remove();
}

} // namespace lintrim
