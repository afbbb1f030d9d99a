#include "convert.hpp"

#include "platform.hpp"
#include "recover.hpp"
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

// Moves what other processes appended to the input during the copy-back, past
// its old end, to follow the converted content, until no more comes; returns
// 0 or the errno of a failure, and in `moved` the count of bytes kept.
int keep_appended(Conversion& c, off_t& moved) {
    const int in = c.input.get();
    for (off_t end = c.before.st_size;;) {
        struct stat now {};
        if (::fstat(in, &now) != 0) return errno;
        if (now.st_size == end) return 0;
        if (now.st_size < end) return ECANCELED; // shortened: nothing here to keep
        int err = 0;
        // With content as long as before, the appended bytes are in place.
        if (c.length + moved != end &&
            copy_range(in, end, in, c.length + moved, now.st_size - end, err) != Side::none)
            return err;
        moved += now.st_size - end;
        end = now.st_size;
    }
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
    if (err == 0) err = flush_to_disk(in);
    if (err == 0) err = c.input.close();
    if (err != 0) {
        report(path, err);
        return false;
    }
    if (end != c.plan.from + 1) {
        report(path, "appended to while being converted; the LF follows the appended bytes");
        return false;
    }
    return true;
}

// Copies the converted content over the input from the first change on, keeps
// whatever was appended meanwhile, cuts the input to its new length and
// flushes it, then removes the temporary file; reports and returns false on
// failure, and when bytes were appended.
bool rewrite(const std::string& path, Conversion& c) {
    const int in = c.input.get();
    int err = 0;
    off_t appended = 0;
    Side failed =
        copy_range(c.temp.fd(), c.plan.from, in, c.plan.from, c.length - c.plan.from, err);
    if (failed == Side::none) err = keep_appended(c, appended);
    // Cut only now: truncating first would leave a moment where the input
    // holds neither the old content nor the new.
    if (failed == Side::none && err == 0) err = truncate_file(in, c.length + appended);
    if (failed == Side::none && err == 0) err = flush_to_disk(in);
    if (failed != Side::none || err != 0) {
        // The input may now be part new and part old; the sealed temporary
        // file holds the only whole copy, so it stays.
        std::string reason = err == ECANCELED ? "shortened by another program while being converted"
                                              : std::strerror(err);
        reason += "; its converted copy is kept in " + c.temp.path();
        if (err != ECANCELED) reason += ", and running lintrim on it again finishes the conversion";
        c.temp.keep();
        report(failed == Side::source ? c.temp.path() : path, reason);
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
    if ((err = c.input.close()) != 0) {
        report(path, err);
        return false;
    }
    if (appended > 0) {
        report(path, "appended to while being converted; the " + std::to_string(appended) +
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
    switch (finish_interrupted(path, c.input.get(), c.before, write_err)) {
    case Recovery::failed:
        return std::nullopt;
    case Recovery::finished:
        if (int err = c.input.close(); err != 0) {
            report(path, err);
            return std::nullopt;
        }
        return c;
    case Recovery::none:
        break;
    }
    // Looked at again: the wait for another run on this file may have seen it
    // converted meanwhile, and what counts is the file as it is now read.
    if (::fstat(c.input.get(), &c.before) != 0) {
        report(path, errno);
        return std::nullopt;
    }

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

    if (!c.temp.create(temp_dir(), std::to_string(c.before.st_ino))) return std::nullopt;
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
    // The input is about to be overwritten: the copy must be on disk, and
    // then sealed, first.
    if ((err = flush_to_disk(c.temp.fd())) != 0) {
        report(c.temp.path(), err);
        return std::nullopt;
    }
    if (!seal(c.temp, {file_id(c.input.get(), c.before), c.before.st_size, c.plan.from, c.length}))
        return std::nullopt;
    return c;
}

bool replace_input(const std::string& path, Conversion& c) {
    if (c.plan.kind == Plan::Kind::none) return true;
    // From here on an interrupt would leave the file half written: it waits
    // until the file is whole again.
    HoldInterrupts hold;
    if (interrupted() != 0 || !unchanged_since(path, c)) return false;
    return c.plan.kind == Plan::Kind::append_lf ? append_lf(path, c) : rewrite(path, c);
}

} // namespace lintrim
