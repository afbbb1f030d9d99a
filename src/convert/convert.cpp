#include "convert.hpp"

#include "checksum.hpp"
#include "places.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "quote.hpp"
#include "signals.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace lintrim {

namespace {

// Rule 1 where the file system refuses byte-range locks (refused: why) but
// takes flock()'s, as macOS's SMB client does: a lock on the whole file,
// whose holder the system does not name, so waited for 10 seconds at most.
// Reports and returns false on failure; an interrupt ends it unreported.
bool take_whole_lock(const std::string& path, int fd, bool exclusive, int refused) {
    using namespace std::chrono;
    const auto began = steady_clock::now();
    for (auto pause = milliseconds(1);; pause = std::min(pause * 2, milliseconds(50))) {
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
        const int err = errno;
        if (err == EINTR && interrupted() == 0) continue;
        if (interrupted() != 0) return false;
        if (err != EWOULDBLOCK) {
            report(path, "its file system takes no locks (" + std::string(std::strerror(refused)) +
                             ", then " + std::strerror(err) +
                             "), and without one another run could convert it at the same "
                             "time; left as it is: convert it where locks are kept");
            return false;
        }
        if (steady_clock::now() - began >= seconds(10)) {
            report(path, "locked for 10 seconds by a lock of the whole file (flock), whose "
                         "holder the system does not name; left as it is: run lintrim on it "
                         "again once that one is done");
            return false;
        }
        const timespec t{0, static_cast<long>(duration_cast<nanoseconds>(pause).count())};
        (void)::nanosleep(&t, nullptr);
    }
}

// Rule 1: takes the run's lock on the file at path, open as fd, waiting as
// long as it takes for a holder that is this user's own (platform.hpp says
// when it is), and 10 seconds at most for any other. Reports and returns
// false on failure, and for a file system that takes no locks; an interrupt
// ends it unreported.
bool take_run_lock(const std::string& path, int fd, bool exclusive) {
    using namespace std::chrono;
    constexpr auto patience = seconds(10);
    steady_clock::time_point began; // read only once the lock is found held
    steady_clock::duration theirs_for{};
    bool said = false;
    struct stat st {};
    for (auto pause = milliseconds(1);; pause = std::min(pause * 2, milliseconds(50))) {
        const int err = lock_byte(fd, run_lock_byte, exclusive, false);
        if (err == 0) return true;
        if (err == ENOLCK || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP)
            return take_whole_lock(path, fd, exclusive, err);
        if (began == steady_clock::time_point()) {
            began = steady_clock::now();
            if (::fstat(fd, &st) != 0) {
                report(path, errno);
                return false;
            }
        }
        if (interrupted() != 0) return false;
        if (err != EAGAIN && err != EINTR) {
            report(path, err);
            return false;
        }
        const pid_t holder = lock_holder(fd, run_lock_byte, exclusive);
        if (holder == 0) continue; // let go meanwhile
        const Holder whose = lock_holder_of(holder, fd, st, run_lock_byte, ::geteuid());
        const bool theirs = whose != Holder::ours;
        const std::string who =
            holder < 0 ? std::string("a lock of an open file (flock, O_EXLOCK, or an open file "
                                     "description's), whose holder the system does not name")
                       : "process " + std::to_string(holder) +
                             (whose == Holder::theirs    ? ", another user's"
                              : whose == Holder::unknown ? ", not shown to be this user's"
                                                         : "");
        if (theirs && theirs_for >= patience) {
            report(path, "locked for 10 seconds by " + who + "; left as it is");
            return false;
        }
        const auto slept = steady_clock::now();
        const timespec t{0, static_cast<long>(duration_cast<nanoseconds>(pause).count())};
        (void)::nanosleep(&t, nullptr); // a signal ends it early, to be looked at above
        const auto now = steady_clock::now();
        if (theirs) theirs_for += now - slept;
        if (!said && now - began >= seconds(1)) {
            report(path, "waiting for " + who + ", which holds its lock" +
                             (theirs ? ", 10 seconds at most" : ""));
            said = true;
        }
    }
}

// open_input's one try.
Fd open_once(const std::string& path, struct stat& st, int& write_err) {
    // Looked at before it is opened: opening a FIFO would block, and opening
    // a device can act on it.
    Found found;
    if (int err = found.look(AT_FDCWD, path, true); err != 0) {
        report(path, err);
        return Fd();
    }
    if (!S_ISREG(found.st().st_mode)) {
        report(path, S_ISDIR(found.st().st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return Fd();
    }
    Fd input;
    int err = found.open(O_RDWR, input);
    if (err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY) {
        write_err = err;
        err = found.open(O_RDONLY, input);
    }
    if (err != 0) {
        report(path, err);
        return Fd();
    }
    if (!take_run_lock(path, input.get(), write_err == 0)) return Fd();
    // Looked at again once the lock is ours: a run that held it may have
    // changed the file meanwhile.
    if (::fstat(input.get(), &st) != 0) {
        report(path, errno);
        return Fd();
    }
    return input;
}

// Opens path for the conversion: reading and writing where allowed, reading
// alone otherwise, with the reason it is not writable left in write_err.
Fd open_input(const std::string& path, struct stat& st, int& write_err) {
    // A run that held the lock may have put another file in its place (without
    // records a file is replaced whole): then that one is the file.
    for (int tries = 0;; ++tries) {
        write_err = 0;
        Fd input = open_once(path, st, write_err);
        struct stat named {};
        if (!input.valid() || tries == 10 || ::stat(path.c_str(), &named) != 0 ||
            (named.st_dev == st.st_dev && named.st_ino == st.st_ino))
            return input;
    }
}

// Reports that the file at path is not text, as plan says, and is left as it
// is: for a torn unit, a refusal with its way out.
void report_not_text(const std::string& path, const Plan& plan, Unit unit) {
    const std::string at = std::to_string(plan.from);
    if (plan.kind == Plan::Kind::not_text) {
        char byte[8];
        (void)std::snprintf(byte, sizeof byte, "0x%02X", plan.byte);
        report(path, "not text: the byte " + std::string(byte) + " at offset " + at +
                         " (no text holds it), and no byte-order mark of UTF-16 or UTF-32; "
                         "left as it is");
    } else {
        report(path, "begins with the byte-order mark of " + std::string(unit_name(unit)) +
                         ", but its last unit of " + std::to_string(width(unit)) +
                         " bytes is torn at offset " + at +
                         "; left as it is. To convert it, make its length a whole number of " +
                         std::to_string(width(unit)) + "-byte units, or remove the mark.");
    }
}

// What a conversion reads into and converts into: a block each, no larger
// than the file needs, so that a small file costs no large allocation.
struct Buffers {
    std::size_t block;
    Buffer in;
    std::optional<Buffer> out_; // only once something is to change

    explicit Buffers(off_t size)
        : block(
              std::min(io_block_size,
                       (static_cast<std::size_t>(std::max<off_t>(size, 0)) + 4096) / 4096 * 4096)),
          in(block) {}
    char* out() {
        if (!out_) out_.emplace(block + trim_slack);
        return out_->data();
    }
};

// Reads the input from start on until the plan for that part is known, in
// the unit that the file's first bytes announce, left in unit; reports and
// returns false on failure, and when the file is not text (then plan says so).
bool scan(const std::string& path, int fd, Buffers& bufs, off_t start, Unit& unit, Plan& plan) {
    std::optional<ChangeScan> scan;
    char* const buf = bufs.in.data();
    for (off_t off = start;;) {
        if (interrupted() != 0) return false;
        const ssize_t r = read_some(fd, buf, bufs.block, off);
        if (r < 0) {
            report(path, errno);
            return false;
        }
        if (!scan) {
            // The unit is in the first four bytes: read here, or apart.
            if (off == 0 && (r >= 4 || r == 0)) {
                unit = unit_of({buf, static_cast<std::size_t>(r)});
            } else if (int err = file_unit(fd, unit); err != 0) {
                report(path, err);
                return false;
            }
            scan.emplace(unit);
        }
        if (r == 0 || scan->feed({buf, static_cast<std::size_t>(r)})) break;
        off += r;
    }
    plan = scan->finish();
    plan.from += start;
    if (plan.kind == Plan::Kind::not_text || plan.kind == Plan::Kind::torn) {
        report_not_text(path, plan, unit);
        return false;
    }
    return true;
}

// Where converted bytes go, in order; reports and returns false on failure.
using Sink = std::function<bool(std::string_view)>;

// Converts the input from rw.from on into put, and its LossMap into put_map,
// and fills in what the rest of rw says about the result; reports failures,
// and a byte that text does not hold, which it leaves in plan.
bool trim_into(const std::string& path, int in, Buffers& bufs, Rewrite& rw, Plan& plan,
               const Sink& put, const Sink& put_map) {
    char* const buf = bufs.in.data();
    char* const out = bufs.out();
    TrimState state{.unit = rw.unit};
    Checksum sum;
    LossMap map;
    Checksum map_sum;
    rw.map_size = 0;
    std::string b;
    const auto flush_map = [&] {
        map.take(b);
        map_sum.update(b);
        rw.map_size += b.size();
        return b.empty() || put_map(b);
    };
    off_t in_off = rw.from;
    off_t out_off = rw.from;
    for (;;) {
        if (interrupted() != 0) return false;
        ssize_t r = read_some(in, buf, bufs.block, in_off);
        if (r < 0) {
            report(path, errno);
            return false;
        }
        std::size_t n = 0;
        if (r > 0) {
            n = trim_line_end(state, {buf, static_cast<std::size_t>(r)}, out, map);
            if (state.foreign != std::string_view::npos) {
                plan = {Plan::Kind::not_text, in_off + static_cast<off_t>(state.foreign),
                        static_cast<unsigned char>(buf[state.foreign])};
                report_not_text(path, plan, rw.unit);
                return false;
            }
        } else if (state.part_size != 0) {
            report_not_text(path, {Plan::Kind::torn, in_off - state.part_size}, rw.unit);
            return false;
        } else {
            // What a last line without LF loses and gains tells a later run
            // how to rebuild the old content from the new.
            rw.crs_dropped_at_end = state.pending_cr;
            rw.lf_added = state.line_open;
            n = trim_finish(state, out);
            map.finish();
        }
        sum.update({out, n});
        // The map in pieces of 64 KiB or more: a number for each line, where
        // line ends alternate, would otherwise cost a write a block; and
        // pieces under the size that malloc maps afresh reuse their memory.
        constexpr std::size_t map_piece = std::size_t{64} << 10;
        if (!put({out, n}) || ((r == 0 || map.size() >= map_piece) && !flush_map())) return false;
        progress("converting", in_off, rw.old_size);
        out_off += static_cast<off_t>(n);
        if (r == 0) break;
        in_off += r;
    }
    rw.length = out_off;
    rw.sum = sum.digest();
    rw.map_sum = map_sum.digest();
    return true;
}

// Creates c.temp, the copy of rule 3, in the first of its places that takes
// it, named in the file's record at stage copying before it exists, so that
// wherever this run stops, the next one finds it. Reports and returns false
// on failure.
bool new_copy(const std::string& path, Conversion& c) {
    const auto named = [&](const std::string& copy) {
        c.rec.copy = copy;
        const Record copying{.stage = Stage::copying,
                             .rw = {.id = c.rec.rw.id},
                             .copy = c.rec.copy,
                             .content = {},
                             .map = {}};
        if (int err = record(c.input.get(), copying); err != 0) {
            report(path, err);
            return false;
        }
        c.mark.set(c.input.get());
        return true;
    };
    std::string passed_over;
    int err = 0;
    std::vector<Place> places =
        copy_places(path, c.input.get(), c.before, c.rec.rw.id, passed_over, err);
    if (places.empty()) {
        const char* tmpdir = std::getenv("TMPDIR");
        report(tmpdir != nullptr && *tmpdir != 0 ? std::string(tmpdir) : path, err);
        return false;
    }
    for (Place& p : places) {
        for (int tries = 0;; ++tries) {
            err = c.temp.create(p.dir.get(), p.path, p.name + "." + name_suffix(), true, named);
            if (err != EEXIST || tries > 100) break;
        }
        if (err == 0) c.marker.set(path, c.temp.path());
        if (err <= 0) return err == 0;
        // The file's own directory is the last place: say where else it looked.
        if (&p == &places.back() && !passed_over.empty()) {
            report(p.path, std::string(std::strerror(err)) + ", making a converted copy of " +
                               quote(path) + " (" + passed_over +
                               ", so it was passed over); left as it is: make room there, or "
                               "set TMPDIR to a directory on the file's file system");
            return false;
        }
        report(p.path, err);
        return false;
    }
    return false;
}

// Seals c's copy or journal (rule 4), naming in the seal alone the directory
// that holds the file, the names the file has (a link made while the copy
// was written counts too), and its owner and who may read it: what a copy
// found by a marker may serve, and whom. Reports and returns false on
// failure.
bool seal_for(const std::string& path, Conversion& c) {
    Rewrite& rw = c.rec.rw;
    rw.dir = file_dir_inode(path, c.before);
    rw.links = c.before.st_nlink;
    rw.owner = c.before.st_uid;
    rw.group = c.before.st_gid;
    rw.mode = c.before.st_mode & 07777;
    if (struct stat now{}; ::fstat(c.input.get(), &now) == 0)
        rw.links = std::max(rw.links, now.st_nlink);
    return seal(c.temp, rw);
}

// Makes the copy of rules 3 and 4 for c, holding the converted content: the
// content waiting in c.rec, or else what trim_into makes of the input with
// the buffers buf and out. Reports and returns false on failure.
bool make_copy(const std::string& path, Conversion& c, Buffers* bufs) {
    Rewrite& rw = c.rec.rw;
    if (!new_copy(path, c)) return false;
    // The unchanged prefix is copied by the kernel: no need to look at it again.
    int err = 0;
    if (Side failed = copy_range(c.input.get(), 0, c.temp.fd(), seal_block, rw.from, err);
        failed != Side::none) {
        report(failed == Side::source ? path : c.temp.path(), err);
        return false;
    }
    // The map goes where the content would end if nothing changed, since the
    // content's length is known only once it is all written.
    off_t at = seal_block + rw.from;
    off_t map_at = seal_block + rw.old_size;
    const auto writer = [&c](off_t* to) {
        return [&c, to](std::string_view b) {
            if (int e = write_all(c.temp.fd(), b.data(), b.size(), *to); e != 0) {
                report(c.temp.path(), e);
                return false;
            }
            *to += static_cast<off_t>(b.size());
            return true;
        };
    };
    const Sink put = writer(&at);
    const Sink put_map = writer(&map_at);
    if (!(c.rec.content.empty() ? trim_into(path, c.input.get(), *bufs, rw, c.plan, put, put_map)
                                : put(c.rec.content) && (c.rec.map.empty() || put_map(c.rec.map))))
        return false;
    c.rec.content.clear();
    c.rec.map.clear();
    return seal_for(path, c);
}

// Makes the journal of rule 11 for c, placed and named as a copy is, its
// room reserved, sealed and flushed, once the old content from its first
// changed byte on is seen to be text: no byte may stop a rewrite in place
// once begun. Reports and returns false on failure, and for a file that is
// not text, as c.plan then says.
bool make_journal(const std::string& path, Conversion& c, Buffers& bufs) {
    Rewrite& rw = c.rec.rw;
    const int in = c.input.get();
    char* const buf = bufs.in.data();
    if (rw.unit == Unit::byte) {
        for (off_t off = rw.from; off < rw.old_size;) {
            const auto want = static_cast<std::size_t>(
                std::min<off_t>(rw.old_size - off, static_cast<off_t>(bufs.block)));
            const ssize_t r = read_some(in, buf, want, off);
            if (r < 0) {
                report(path, errno);
                return false;
            }
            if (r == 0) break;
            if (const std::size_t at = first_foreign({buf, static_cast<std::size_t>(r)});
                at != std::string_view::npos) {
                c.plan = {Plan::Kind::not_text, off + static_cast<off_t>(at),
                          static_cast<unsigned char>(buf[at])};
                report_not_text(path, c.plan, rw.unit);
                return false;
            }
            off += r;
        }
    } else if (const auto w = static_cast<off_t>(width(rw.unit)); rw.old_size % w != 0) {
        c.plan = {Plan::Kind::torn, rw.old_size - rw.old_size % w};
        report_not_text(path, c.plan, rw.unit);
        return false;
    }
    rw.rolling = true;
    rw.length = rw.old_size; // known once written
    if (!new_copy(path, c)) return false;
    c.roll = roll_start(rw, file_in_memory(in));
    const off_t size = journal_size(c.roll, rw);
    if (int err = reserve(c.temp.fd(), size); err != 0 && err != EOPNOTSUPP && err != ENOSYS) {
        report(c.temp.path(), std::string(std::strerror(err)) + ", making room for a journal of " +
                                  std::to_string(size) + " bytes to convert " + quote(path) +
                                  " in place; left as it is" +
                                  (err == ENOSPC || err == EDQUOT
                                       ? ": make room there, or set TMPDIR to a directory on the "
                                         "file's file system that has it"
                                       : ""));
        return false;
    }
    return seal_for(path, c);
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
        report(path, "changed while being converted; left as it is: another program is writing "
                     "to it, so run lintrim on it again once that one stops");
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

// Removes c's marker, and its copy, if it has one, once the file no longer
// needs them: the copy's name goes before its lock, so that a run waiting
// for the lock finds it gone. Reports and returns false on failure.
bool remove_copy(Conversion& c) {
    c.marker.clear();
    if (!c.temp.valid()) return true;
    std::string temp = c.temp.path();
    if (!c.temp.remove()) return false;
    if (int err = c.temp.handle().close(); err != 0) {
        report(temp, err);
        return false;
    }
    return true;
}

// Appends the missing last LF and flushes; reports and returns false on
// failure, or when another process appended first.
bool append_lf(const std::string& path, Conversion& c) {
    const int in = c.input.get();
    const mode_t set_id = c.rec.rw.set_id;
    const std::string_view lf = lf_unit(c.rec.rw.unit);
    // Bits to give back need a copy of what the file must hold, to compare.
    if (set_id != 0 && !writes_keep_set_id()) {
        if (!new_copy(path, c)) return false;
        int err = 0;
        const off_t size = c.before.st_size;
        if (Side failed = copy_range(in, 0, c.temp.fd(), seal_block, size, err);
            failed != Side::none) {
            report(failed == Side::source ? path : c.temp.path(), err);
            return false;
        }
        if ((err = write_all(c.temp.fd(), lf.data(), lf.size(), seal_block + size)) != 0) {
            report(c.temp.path(), err);
            return false;
        }
    }
    // With O_APPEND the LF lands wherever the file ends by then, never on
    // bytes that another process has just appended.
    int flags = ::fcntl(in, F_GETFL);
    int err = flags < 0 || ::fcntl(in, F_SETFL, flags | O_APPEND) != 0 ? errno : 0;
    if (err == 0) err = write_all(in, lf.data(), lf.size(), -1);
    off_t end = err == 0 ? ::lseek(in, 0, SEEK_CUR) : 0;
    if (end < 0) err = errno;
    if (err == 0) err = flush_to_disk(in);
    if (err != 0) {
        report(path, err);
        return false;
    }
    // The copy, when there is one, is named in a record.
    const off_t length = c.before.st_size + static_cast<off_t>(lf.size());
    if (!complete(path, in, set_id, c.temp.valid() ? c.temp.fd() : -1, length,
                  c.temp.valid() && c.records, true))
        return false;
    c.mark.keep();
    if (!remove_copy(c)) return false;
    struct stat now {};
    if (!still_at(path, in, now)) return false;
    if ((err = c.input.close()) != 0) {
        report(path, err);
        return false;
    }
    if (end != length) {
        report(path, "appended to while being converted; the LF follows the appended bytes");
        return false;
    }
    return true;
}

// Gives the input its record, at stage recorded, in a journal where the
// file system takes one and in a copy otherwise; reports and returns false on
// failure.
bool record_rewrite(const std::string& path, Conversion& c) {
    const int in = c.input.get();
    // A file put in this one's place after a kill carries no record: the
    // marker says that it may lack what only this record holds.
    if (c.rec.journal()) c.marker.set(path, journal_mark(c.before.st_dev, c.before.st_ino));
    c.rec.stage = Stage::recorded;
    int err = record(in, c.rec);
    if (c.rec.journal() && (err == E2BIG || err == ENOSPC || err == ERANGE || err == EDQUOT)) {
        // More than the file system keeps in an attribute: a copy after all.
        if (!make_copy(path, c, nullptr)) return false;
        err = record(in, c.rec);
    }
    if (err != 0) {
        report(path, err);
        return false;
    }
    c.mark.set(in);
    return true;
}

// Puts the converted content in place of the input by the rules in
// recover.hpp, then removes the copy; reports and returns false on failure,
// and when bytes were appended meanwhile.
bool rewrite(const std::string& path, Conversion& c) {
    const int in = c.input.get();
    if (c.records && !record_rewrite(path, c)) return false;
    if (!unchanged_since(path, c)) return false;
    // A rewrite in place reaches stage cutting only once the file is whole.
    if (c.records && !c.rec.rw.rolling) {
        c.rec.stage = Stage::cutting;
        if (int err = record(in, c.rec); err != 0) {
            report(path, err);
            return false;
        }
    }
    // From the cut on, the record and the copy may hold the only whole
    // content: they stay unless the file is whole again, whatever way this
    // run ends; a rewrite in place's, from its first chunk written over it.
    const auto keep = [&c] {
        c.mark.keep();
        c.temp.keep();
        c.marker.keep();
    };
    if (!c.rec.rw.rolling) keep();
    const Content content{.copy = c.temp.valid() && !c.rec.rw.rolling ? c.temp.fd() : -1,
                          .bytes = c.rec.content,
                          .map = c.rec.map,
                          .from = c.rec.rw.from};
    int err = 0;
    off_t appended = 0;
    if (c.rec.rw.rolling) {
        bool in_journal = false;
        err = roll_on(in, c.rec.rw, c.temp.fd(), c.roll, in_journal);
        if (c.roll.touched) keep();
        if (err != 0) {
            report(in_journal ? c.temp.path() : path,
                   std::string(std::strerror(err)) +
                       (c.roll.touched ? "; its journal " + quote(c.temp.path()) +
                                             " is kept, and running lintrim on it again "
                                             "finishes the conversion"
                                       : "; left as it is"));
            return false;
        }
        // The record now says the file is whole, and how it reads, where the
        // journal goes before the record does.
        c.rec.stage = Stage::cutting;
        c.rec.rw.length = c.roll.out;
        c.rec.rw.sum = c.roll.written.digest();
        if ((err = record(in, c.rec)) != 0 || (err = flush_in_order(in)) != 0) {
            report(path, err);
            return false;
        }
        appended = c.roll.out - c.roll.ended_at;
    } else if (Side failed = put_in_place(in, c.rec.rw, content, true, err); failed != Side::none) {
        report(failed == Side::source ? c.temp.path() : path,
               std::string(std::strerror(err)) + "; " + where_kept(c.rec, c.temp.path()) +
                   ", and running lintrim on it again finishes the conversion");
        return false;
    }
    // The input is whole and on disk: the marker and the copy are no longer
    // needed, and go before the record, which until then shows the file
    // finished to a run that finds them gone (rule 8c), where without it
    // that run would convert the file once more.
    if (!settle_set_id(path, in, c.rec.rw.set_id, content.copy, c.rec.rw.length, true) ||
        !remove_copy(c) || !complete(path, in, 0, -1, c.rec.rw.length, c.records, true))
        return false;
    struct stat now {};
    if (!still_at(path, in, now)) return false;
    if ((err = c.input.close()) != 0) {
        report(path, err);
        return false;
    }
    // Others' appends since the cut follow the converted content as they came.
    if (now.st_size > c.rec.rw.length) appended = now.st_size - c.rec.rw.length;
    if (appended > 0) {
        report(path, "appended to while being converted; the " + std::to_string(appended) +
                         " bytes appended follow the converted content as they came");
        return false;
    }
    return true;
}

// Whether the entry name in the directory d is what a run stopped while
// replacing a file of owner's left: a regular file of one link, this user's
// or, as root's run gives it, owner's, and no copy come with its directory
// from where records are kept (its first bytes a seal, or zeros).
bool stale_replacement(int d, const char* name, uid_t owner) {
    struct stat st {};
    if (::fstatat(d, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || (st.st_uid != ::geteuid() && st.st_uid != owner))
        return false;
    if (st.st_size == 0) return true;
    const Fd f(::openat(d, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    char head[8] = {};
    if (!f.valid() || ::pread(f.get(), head, sizeof head, 0) <= 0) return false;
    return std::memcmp(head, "nltseal", 7) != 0 && std::memcmp(head, "\0\0\0\0\0\0\0\0", 8) != 0;
}

// Without records, makes in c.temp, beside the file in its own directory,
// the whole converted file that is to take its place: a kill at any instant
// then leaves the file as it was or as it is to be. Reports and returns
// false on failure, and for a file that being replaced would part from
// another link to it.
bool make_replacement(const std::string& path, Conversion& c, Buffers& bufs) {
    if (c.before.st_nlink != 1) {
        report(path, "has " + std::to_string(c.before.st_nlink) +
                         " links, which replacing it with its converted content would part, and "
                         "its file system keeps no extended attributes, without which it is not "
                         "rewritten in place; left as it is: give it one link (copy it, and "
                         "move the copy over it), or convert it on a file system that keeps them");
        return false;
    }
    std::string dir;
    Fd d = open_file_dir(path, c.before, dir, c.name);
    if (!d.valid()) {
        if (errno == ESTALE)
            report(path, "moved or replaced while being converted; left as it is: run lintrim on "
                         "it again");
        else
            report(path, errno);
        return false;
    }
    const auto yes = [](const std::string&) { return true; };
    const std::string name = beside_name(c.name);
    int err = c.temp.create(d.get(), dir, name, false, yes);
    if (err == EEXIST) {
        // Left by a run that was stopped, and never needed: the file itself
        // was whole. Another's, or not a file, stays, and another name is
        // taken, .lintrim.NAME.~ and six characters, a form no one else has
        // cause to use; those taken so by runs stopped before go now.
        if (stale_replacement(d.get(), name.c_str(), c.before.st_uid)) {
            (void)::unlinkat(d.get(), name.c_str(), 0);
        } else {
            (void)any_entry(d.get(), [&](const char* entry) {
                const std::string_view e(entry);
                if (e.size() == name.size() + 8 && e.starts_with(name + ".~") &&
                    stale_replacement(d.get(), entry, c.before.st_uid))
                    (void)::unlinkat(d.get(), entry, 0);
                return false;
            });
        }
        for (int tries = 0; err == EEXIST && tries < 100; ++tries)
            err = c.temp.create(d.get(), dir, tries == 0 ? name : name + ".~" + name_suffix(),
                                false, yes);
    }
    if (err != 0) {
        report(in_dir(dir, name), err);
        return false;
    }
    Rewrite& rw = c.rec.rw;
    if (Side failed = copy_range(c.input.get(), 0, c.temp.fd(), 0, rw.from, err);
        failed != Side::none) {
        report(failed == Side::source ? path : c.temp.path(), err);
        return false;
    }
    off_t at = rw.from;
    const Sink put = [&c, &at](std::string_view b) {
        if (int e = write_all(c.temp.fd(), b.data(), b.size(), at); e != 0) {
            report(c.temp.path(), e);
            return false;
        }
        at += static_cast<off_t>(b.size());
        return true;
    };
    return trim_into(path, c.input.get(), bufs, rw, c.plan, put,
                     [](std::string_view) { return true; });
}

// Without records, puts the file that make_replacement made in place of the
// input, its owner, group and mode the input's, flushed first; reports and
// returns false on failure, and when the input changed meanwhile.
bool put_replacement(const std::string& path, Conversion& c) {
    const int t = c.temp.fd();
    const struct stat& was = c.before;
    struct stat st {};
    int err = ::fstat(t, &st) == 0 ? 0 : errno;
    // Owner and group first: a change of owner clears set-ID bits.
    if (err == 0 && (st.st_uid != was.st_uid || st.st_gid != was.st_gid) &&
        ::fchown(t, was.st_uid, was.st_gid) != 0) {
        report(path, "its converted content cannot be given its owner and group (" +
                         std::string(std::strerror(errno)) +
                         "), without which it is not put in its place; left as it is: run "
                         "lintrim on it as its owner");
        return false;
    }
    if (err == 0 && (st.st_mode & 07777) != (was.st_mode & 07777) &&
        ::fchmod(t, was.st_mode & 07777) != 0)
        err = errno;
    // A user outside the file's group may not set its set-group-ID bit, and
    // chmod drops it without a word.
    if (err == 0 && ::fstat(t, &st) != 0) err = errno;
    if (err == 0 && (st.st_mode & 07777) != (was.st_mode & 07777)) err = EPERM;
    if (err == 0) err = flush_to_disk(t);
    if (err != 0) {
        report(c.temp.path(), err);
        return false;
    }
    if (!unchanged_since(path, c)) return false;
    // Replaced by name: the name must still lead to the file converted.
    struct stat named {};
    if (::fstatat(c.temp.dir(), c.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != was.st_dev || named.st_ino != was.st_ino) {
        report(path, "moved or replaced while being converted; left as it is: run lintrim on it "
                     "again");
        return false;
    }
    if ((err = c.temp.rename_over(c.name)) != 0) {
        if (c.temp.path().empty())
            report(path, "converted, but its directory could not be flushed (" +
                             std::string(std::strerror(err)) +
                             "), so a power cut may yet bring back the file as it was: run sync "
                             "on it");
        else
            report(path, err);
        return false;
    }
    if ((err = c.input.close()) != 0) {
        report(path, err);
        return false;
    }
    return true;
}

// What a conversion that stopped, c, comes to: nothing to do for a file
// that is not text, which keeps nothing of the run beside it (c's copy and
// record go with c); a failure otherwise.
std::optional<Conversion> left_alone(Conversion c) {
    if (c.plan.kind != Plan::Kind::not_text) return std::nullopt;
    Conversion left;
    left.input = std::move(c.input);
    left.before = c.before;
    left.plan = c.plan;
    return left;
}

} // namespace

std::optional<Conversion> convert_to_temp(const std::string& path) {
    Conversion c;
    int write_err = 0;
    c.input = open_input(path, c.before, write_err);
    if (!c.input.valid()) return std::nullopt;

    // A rewrite that an earlier run could not finish comes first: until then
    // the file may be part old and part new.
    off_t converted = 0;
    switch (finish_interrupted(path, c.input.get(), c.before, write_err, c.records, converted)) {
    case Recovery::failed:
        return std::nullopt;
    case Recovery::finished:
        c.recovered = true;
        add_to_reports("an interrupted conversion of it was finished first");
        [[fallthrough]];
    case Recovery::cleared:
        // Looked at again, to convert what was appended since, if anything.
        if (::fstat(c.input.get(), &c.before) != 0) {
            report(path, errno);
            return std::nullopt;
        }
        break;
    case Recovery::none:
        break;
    }

    Buffers buf(c.before.st_size - converted);
    // What a finished rewrite converted is not converted again: only what
    // was appended since.
    if (!scan(path, c.input.get(), buf, converted, c.rec.rw.unit, c.plan))
        return left_alone(std::move(c));
    if (c.plan.kind == Plan::Kind::none) return c;
    // A file that must change but cannot be written is refused before any work.
    if (write_err != 0) {
        report(path, write_err);
        return std::nullopt;
    }
    Rewrite& rw = c.rec.rw;
    rw.set_id = c.before.st_mode & (S_ISUID | S_ISGID);
    rw.bits_kept = rw.set_id != 0 && writes_keep_set_id();
    rw.id = file_id(c.input.get(), c.before);
    // An LF is appended in one write, which a kill leaves done or not; but
    // bits that the write clears are given back only against a copy, which
    // without records is the file that replaces this one.
    const bool by_copy = rw.set_id != 0 && !rw.bits_kept;
    if (c.plan.kind == Plan::Kind::append_lf && (c.records || !by_copy)) return c;

    rw.old_size = c.before.st_size;
    rw.from = c.plan.kind == Plan::Kind::append_lf ? 0 : c.plan.from;
    rw.modified = modified_time(c.before);
    if (!c.records) {
        c.plan.kind = Plan::Kind::rewrite;
        if (!make_replacement(path, c, buf)) return left_alone(std::move(c));
        return c;
    }
    // A small change waits in the file's own record, but not for a file with
    // set-ID bits: its writers can write the record too, and only a private
    // copy may say which bits to give back.
    constexpr std::uint64_t room = record_limit - seal_size;
    if (c.records && rw.set_id == 0 && static_cast<std::uint64_t>(rw.old_size - rw.from) <= room) {
        const auto keep = [](std::string* in) {
            return [in](std::string_view b) {
                in->append(b);
                return true;
            };
        };
        if (!trim_into(path, c.input.get(), buf, rw, c.plan, keep(&c.rec.content),
                       keep(&c.rec.map)))
            return left_alone(std::move(c));
        // With its map, more than a record holds: a copy after all.
        if (c.rec.content.size() + c.rec.map.size() > room && !make_copy(path, c, nullptr))
            return std::nullopt;
        return c;
    }
    // Where no set-ID bit needs a private copy to compare with, a large
    // change goes over the file in place by chunks, with no second copy.
    if (rw.set_id == 0 && rollable(rw)) {
        if (!make_journal(path, c, buf)) return left_alone(std::move(c));
        return c;
    }
    if (!make_copy(path, c, &buf)) return left_alone(std::move(c));
    return c;
}

bool replace_input(const std::string& path, Conversion& c) {
    if (c.plan.kind == Plan::Kind::none || c.plan.kind == Plan::Kind::not_text) {
        struct stat now {};
        return still_at(path, c.input.get(), now);
    }
    // From here on an interrupt would leave the file half written: it waits
    // until the file is whole again.
    HoldInterrupts hold;
    if (interrupted() != 0) return false;
    if (c.plan.kind == Plan::Kind::append_lf) return unchanged_since(path, c) && append_lf(path, c);
    return c.records ? rewrite(path, c) : put_replacement(path, c);
}

} // namespace lintrim
