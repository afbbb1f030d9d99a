#include "convert.hpp"

#include "checksum.hpp"
#include "platform.hpp"
#include "signals.hpp"

#include <cerrno>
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
    for (;;) {
        int err = lock_byte(fd, run_lock_byte, write_err == 0);
        if (err == 0) break;
        if (err != EINTR || interrupted() != 0) {
            if (interrupted() == 0) report(path, err);
            return Fd();
        }
    }
    // Looked at again once the lock is ours: a run that held it may have
    // changed the file meanwhile.
    if (::fstat(fd, &st) != 0) {
        report(path, errno);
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

// Writes the converted input to the temporary file, from rw.from on, the
// unchanged prefix having been copied already, and fills in what the rest of
// rw says about it; reports failures.
bool trim_into(const std::string& path, int in, TempFile& temp, char* buf, char* out, Rewrite& rw) {
    TrimState state;
    Checksum sum;
    off_t in_off = rw.from;
    off_t out_off = rw.from;
    for (;;) {
        if (interrupted() != 0) return false;
        ssize_t r = read_some(in, buf, io_block_size, in_off);
        if (r < 0) {
            report(path, errno);
            return false;
        }
        std::size_t n = 0;
        if (r > 0) {
            n = trim_line_end(state, {buf, static_cast<std::size_t>(r)}, out);
        } else {
            // What a last line without LF loses and gains tells a later run
            // how to rebuild the old content from the copy.
            rw.crs_dropped_at_end = state.pending_cr;
            rw.lf_added = state.line_open;
            n = trim_finish(state, out);
        }
        sum.update({out, n});
        if (int err = write_all(temp.fd(), out, n, out_off); err != 0) {
            report(temp.path(), err);
            return false;
        }
        out_off += static_cast<off_t>(n);
        if (r == 0) break;
        in_off += r;
    }
    rw.length = out_off;
    rw.sum = sum.digest();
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

// Reports and returns false unless path still names the file open as fd,
// whose fstat it leaves in open: a file put there by rename meanwhile is
// another one, which this run has not converted.
bool still_at(const std::string& path, int fd, struct stat& open) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || ::fstat(fd, &open) != 0) {
        report(path, errno);
        return false;
    }
    if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        report(path, "replaced by another file while being converted; that file is left as it is");
        return false;
    }
    return true;
}

// Appends the missing last LF and flushes; reports and returns false on
// failure, or when another process appended first.
bool append_lf(const std::string& path, Conversion& c) {
    const int in = c.input.get();
    // With O_APPEND the LF lands wherever the file ends by then, never on
    // bytes that another process has just appended.
    int flags = ::fcntl(in, F_GETFL);
    int err = flags < 0 || ::fcntl(in, F_SETFL, flags | O_APPEND) != 0 ? errno : 0;
    if (err == 0) err = write_all(in, &LF, 1, -1);
    off_t end = err == 0 ? ::lseek(in, 0, SEEK_CUR) : 0;
    if (end < 0) err = errno;
    if (err == 0) restore_set_id(path, in, c.rw.set_id);
    if (err == 0) err = flush_to_disk(in);
    if (err != 0) {
        report(path, err);
        return false;
    }
    struct stat now {};
    if (!still_at(path, in, now)) return false;
    if ((err = c.input.close()) != 0) {
        report(path, err);
        return false;
    }
    if (end != c.plan.from + 1) {
        report(path, "appended to while being converted; the LF follows the appended bytes");
        return false;
    }
    return true;
}

// Puts the converted copy in place of the input by the rules in recover.hpp,
// then removes the copy; reports and returns false on failure, and when bytes
// were appended meanwhile.
bool rewrite(const std::string& path, Conversion& c) {
    const int in = c.input.get();
    if (c.rw.recorded && !record(path, in, c.rw, c.temp.path())) return false;
    if (!unchanged_since(path, c)) {
        if (c.rw.recorded) (void)remove_record(in); // nothing was touched
        return false;
    }
    // From the cut on, the copy may hold the only whole content: it stays
    // unless the file is whole again, whatever way this run ends.
    c.temp.keep();
    int err = 0;
    if (Side failed = put_in_place(path, in, c.temp.fd(), c.temp.path(), c.rw, true, err);
        failed != Side::none) {
        report(failed == Side::source ? c.temp.path() : path,
               std::string(std::strerror(err)) + "; its converted copy is kept in " +
                   c.temp.path() + ", and running lintrim on it again finishes the conversion");
        return false;
    }
    // The input is whole and on disk: the copy is no longer needed. Its name
    // goes before its lock, so that a run waiting for the lock finds it gone.
    std::string temp = c.temp.path();
    if (!c.temp.remove()) return false;
    if ((err = c.temp.handle().close()) != 0) {
        report(temp, err);
        return false;
    }
    struct stat now {};
    if (!still_at(path, in, now)) return false;
    if ((err = c.input.close()) != 0) {
        report(path, err);
        return false;
    }
    // Others' appends since the cut follow the converted content as they came.
    if (now.st_size > c.rw.length) {
        report(path, "appended to while being converted; the " +
                         std::to_string(now.st_size - c.rw.length) +
                         " bytes appended follow the converted content as they came");
        return false;
    }
    return true;
}

} // namespace

std::optional<Conversion> convert_to_temp(const std::string& path) {
    Conversion c;
    int write_err = 0;
    c.input = open_input(path, c.before, write_err);
    if (!c.input.valid()) return std::nullopt;

    // A rewrite that an earlier run could not finish comes first: until then
    // the file may be part old and part new.
    bool records = false;
    switch (finish_interrupted(path, c.input.get(), c.before, write_err, records)) {
    case Recovery::failed:
        return std::nullopt;
    case Recovery::finished:
        // Looked at again, to convert what was appended since, if anything.
        if (::fstat(c.input.get(), &c.before) != 0) {
            report(path, errno);
            return std::nullopt;
        }
        break;
    case Recovery::none:
        break;
    }

    Buffer buf(io_block_size);
    if (!scan(path, c.input.get(), buf.data(), c.plan)) return std::nullopt;
    if (c.plan.kind == Plan::Kind::none) return c;
    // A file that must change but cannot be written is refused before any work.
    if (write_err != 0) {
        report(path, write_err);
        return std::nullopt;
    }
    c.rw.set_id = c.before.st_mode & (S_ISUID | S_ISGID);
    if (c.plan.kind == Plan::Kind::append_lf) return c;

    if (!c.temp.create(temp_dir(), std::to_string(c.before.st_ino))) return std::nullopt;
    c.rw.id = file_id(c.input.get(), c.before);
    c.rw.old_size = c.before.st_size;
    c.rw.from = c.plan.from;
    c.rw.recorded = records;
    // The unchanged prefix is copied by the kernel: no need to look at it again.
    int err = 0;
    if (Side failed = copy_range(c.input.get(), 0, c.temp.fd(), 0, c.plan.from, err);
        failed != Side::none) {
        report(failed == Side::source ? path : c.temp.path(), err);
        return std::nullopt;
    }
    Buffer out(io_block_size + 2);
    if (!trim_into(path, c.input.get(), c.temp, buf.data(), out.data(), c.rw)) return std::nullopt;
    if (!seal(c.temp, c.rw, c.temp.device() == c.before.st_dev)) return std::nullopt;
    return c;
}

bool replace_input(const std::string& path, Conversion& c) {
    if (c.plan.kind == Plan::Kind::none) {
        struct stat now {};
        return still_at(path, c.input.get(), now);
    }
    // From here on an interrupt would leave the file half written: it waits
    // until the file is whole again.
    HoldInterrupts hold;
    if (interrupted() != 0) return false;
    if (c.plan.kind == Plan::Kind::append_lf) return unchanged_since(path, c) && append_lf(path, c);
    return rewrite(path, c);
}

} // namespace lintrim
