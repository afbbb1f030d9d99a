#include "recover.hpp"

#include "checksum.hpp"
#include "platform.hpp"
#include "quote.hpp"
#include "signals.hpp"
#include "trim.hpp"
#include "verdict.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace lintrim {

FileId file_id(int fd, const struct stat& st) {
    return {st.st_dev, st.st_ino, birth_time(fd, st), volume_id(fd)};
}

namespace {

// Reads exactly n bytes at off; returns 0, EIO if the file ends first, or the
// errno of a failure.
int read_exact(int fd, char* data, std::size_t n, off_t off) {
    while (n > 0) {
        ssize_t r = read_some(fd, data, n, off);
        if (r <= 0) return r < 0 ? errno : EIO;
        data += r;
        n -= static_cast<std::size_t>(r);
        off += r;
    }
    return 0;
}

} // namespace

int file_unit(int fd, Unit& unit) {
    char head[4];
    std::size_t n = 0;
    while (n < sizeof head) {
        const ssize_t r = read_some(fd, head + n, sizeof head - n, static_cast<off_t>(n));
        if (r < 0) return errno;
        if (r == 0) break;
        n += static_cast<std::size_t>(r);
    }
    unit = unit_of({head, n});
    return 0;
}

int Content::read(char* out, std::size_t n, off_t at) const {
    if (copy >= 0) return read_exact(copy, out, n, base + at);
    const auto skip = static_cast<std::size_t>(at - from);
    if (skip > bytes.size() || n > bytes.size() - skip) return EIO;
    std::memcpy(out, bytes.data() + skip, n);
    return 0;
}

int Content::read_map(char* out, std::size_t n, std::uint64_t at) const {
    if (copy >= 0) return read_exact(copy, out, n, map_at + static_cast<off_t>(at));
    if (at > map.size() || n > map.size() - at) return EIO;
    std::memcpy(out, map.data() + at, n);
    return 0;
}

Side Content::write_to(int fd, off_t at, off_t len, int& err) const {
    if (copy >= 0) return copy_range(copy, base + at, fd, at, len, err);
    err = write_all(fd, bytes.data() + (at - from), static_cast<std::size_t>(len), at);
    return err == 0 ? Side::none : Side::target;
}

namespace {

// The LossMap of a rewrite's content, read as it is needed.
class MapStream {
  public:
    MapStream(const Content& content, const Rewrite& rw) : content_(content), size_(rw.map_size) {}

    // Whether the next LF of the content lost a CR; nullopt when the map
    // ends or breaks first, or cannot be read (err() says why).
    std::optional<bool> next() {
        for (;;) {
            if (std::optional<bool> lost = reader_.next()) return lost;
            if (at_ == size_ || reader_.bad() || err_ != 0 || !fetch()) return std::nullopt;
        }
    }
    // Whether the whole map was read, and no more was asked of it than it had.
    bool done() {
        while (at_ < size_ && err_ == 0 && !reader_.bad())
            (void)fetch();
        return at_ == size_ && reader_.done();
    }
    std::uint64_t sum() const { return sum_.digest(); }
    int err() const { return err_; }

  private:
    // Feeds the reader the map's next bytes; false if they cannot be read.
    bool fetch() {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at_, 65536));
        std::string b(n, '\0');
        if ((err_ = content_.read_map(b.data(), n, at_)) != 0) return false;
        sum_.update(b);
        reader_.feed(b);
        at_ += n;
        return true;
    }

    const Content& content_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
    LossMapReader reader_;
    Checksum sum_;
    int err_ = 0;
};

// Sets whole to whether content holds what rw says: the new content by its
// checksum, and, unless only that is asked, a LossMap that fits it, by its
// own checksum and by how many LFs it accounts for. Returns 0 or the errno.
int check_content(const Content& content, const Rewrite& rw, bool& whole, bool with_map = true) {
    Buffer buf(io_block_size);
    Checksum c;
    std::uint64_t lfs = 0;
    for (off_t off = rw.from; off < rw.length;) {
        auto n = static_cast<std::size_t>(std::min<off_t>(rw.length - off, io_block_size));
        if (int err = content.read(buf.data(), n, off); err != 0) return err;
        c.update({buf.data(), n});
        lfs += count_lf({buf.data(), n}, rw.unit);
        off += static_cast<off_t>(n);
    }
    whole = c.digest() == rw.sum;
    if (!whole || !with_map) return 0;
    // Every LF but an added last one is in the map; those that lost a CR
    // make up the difference in size, with the CRs an added LF stands for.
    const std::uint64_t mapped = lfs - (rw.lf_added ? 1 : 0);
    const auto lost = static_cast<std::uint64_t>(rw.old_size - rw.length) / width(rw.unit) +
                      (rw.lf_added ? 1 : 0) - rw.crs_dropped_at_end;
    MapStream map(content, rw);
    std::uint64_t counted = 0;
    for (std::uint64_t i = 0; whole && i < mapped; ++i) {
        const std::optional<bool> l = map.next();
        whole = l.has_value();
        counted += l.value_or(false) ? 1 : 0;
    }
    if (map.err() != 0) return map.err();
    whole = whole && map.done() && map.sum() == rw.map_sum && counted == lost;
    return 0;
}

// The file's old content from rw.from on, rebuilt byte by byte from the new
// and its LossMap.
class OldContent {
  public:
    OldContent(const Content& content, const Rewrite& rw)
        : content_(content), rw_(rw), map_(content, rw), at_(rw.from) {}

    // Fills n bytes; returns 0, EIO if the old content ends first, or the
    // errno of a failed read.
    int fill(char* out, std::size_t n) {
        while (n > 0) {
            if (head_ < queued_) {
                *out++ = queue_[head_++];
                --n;
                continue;
            }
            if (at_ >= rw_.length) return EIO;
            if (at_ >= start_ + static_cast<off_t>(size_)) {
                size_ = static_cast<std::size_t>(std::min<off_t>(rw_.length - at_, io_block_size));
                if (int err = content_.read(buf_.data(), size_, at_); err != 0) return err;
                start_ = at_;
            }
            const char* c = buf_.data() + (at_ - start_);
            at_ += static_cast<off_t>(width(rw_.unit));
            const int k = unconvert(c, rw_.unit, at_ == rw_.length, rw_.lf_added,
                                    rw_.crs_dropped_at_end, map_, queue_);
            if (k < 0) return map_.err() != 0 ? map_.err() : EIO;
            head_ = 0;
            queued_ = k;
        }
        return 0;
    }

  private:
    const Content& content_;
    const Rewrite& rw_;
    MapStream map_;
    off_t at_; // the next unit of the new content
    Buffer buf_{io_block_size};
    off_t start_ = 0; // where buf_'s bytes are in the new content
    std::size_t size_ = 0;
    char queue_[12] = {}; // what the last unit of the new content stood for
    int head_ = 0;
    int queued_ = 0;
};

// Notes in b what the file holds from rw.from on, by its 512-byte blocks up
// to the new length, and past it up to end, against the new content and the
// old one, rebuilt from the new; returns 0 or the errno.
int compare_blocks(int file, const Content& content, const Rewrite& rw, off_t end, Blocks& b) {
    constexpr off_t block = 512;
    OldContent old(content, rw);
    Buffer f(io_block_size);
    Buffer now(io_block_size);
    Buffer was(io_block_size);
    for (off_t x = rw.from; x < end;) {
        const off_t y = std::min(x < rw.length ? rw.length : end,
                                 x - x % block + static_cast<off_t>(io_block_size));
        const auto n = static_cast<std::size_t>(y - x);
        int err = read_exact(file, f.data(), n, x);
        if (err == 0 && x < rw.length) err = content.read(now.data(), n, x);
        if (err == 0) err = old.fill(was.data(), n);
        if (err != 0) return err;
        b.note({f.data(), n}, {now.data(), x < rw.length ? n : 0}, {was.data(), n}, x, rw.length);
        x = y;
    }
    return 0;
}

// A file that may be a copy left by an interrupted run, with the directory
// that holds it.
struct Leftover {
    std::string path; // for messages
    Fd dir;
    std::string base;
    Fd fd; // open for reading and read-locked, once taken
    struct stat st {};
};

// Opens the directory that holds the absolute path, following no symbolic
// link on the way, into l.dir, and leaves the last component in l.base;
// returns 0 or the errno.
int open_parent(Leftover& l) {
    const std::size_t slash = l.path.find_last_of('/');
    if (l.path.empty() || l.path.front() != '/' || slash == std::string::npos) return ENOENT;
    l.base = l.path.substr(slash + 1);
    Fd at(open_to_look(AT_FDCWD, "/", true, true));
    for (std::size_t i = 1; at.valid() && i < slash;) {
        const std::size_t next = std::min(l.path.find('/', i), slash);
        const std::string name = l.path.substr(i, next - i);
        if (!name.empty()) at = Fd(open_to_look(at.get(), name.c_str(), false, true));
        i = next + 1;
    }
    if (!at.valid()) return errno;
    l.dir = std::move(at);
    return 0;
}

// Whether base is a name that lintrim gives copies for the file of inode
// ino: ".lintrim.INODE" beside it and "lintrim.VOLUME.INODE" elsewhere, with
// ".XXXXXX" after where the record names the copy, or "lintrim.INODE.XXXXXX"
// as earlier versions named them.
bool named_for(std::string_view base, ino_t ino) {
    const std::string i = std::to_string(ino);
    const auto is = [](std::string_view rest, std::string_view end) {
        return rest == end ||
               (rest.size() == end.size() + 7 && rest.starts_with(end) && rest[end.size()] == '.');
    };
    if (base.starts_with(".lintrim.")) return is(base.substr(9), i);
    if (!base.starts_with("lintrim.")) return false;
    base.remove_prefix(8);
    if (base.size() == i.size() + 7 && base.starts_with(i + ".")) return true;
    const std::size_t dot = base.find('.');
    return dot != std::string_view::npos && dot > 0 &&
           base.substr(0, dot).find_first_not_of("0123456789abcdef") == std::string_view::npos &&
           is(base.substr(dot + 1), i);
}

// The name of the copy, made without a record, of the file of that name
// beside it: ".lintrim.NAME", or, where that would be too long for a name,
// ".lintrim.#" and a hash of it.
std::string beside_name(const std::string& name) {
    if (name.size() <= 200) return ".lintrim." + name;
    char hash[24];
    (void)std::snprintf(hash, sizeof hash, "%016llx",
                        static_cast<unsigned long long>(seal_check(name)));
    return ".lintrim.#" + std::string(hash);
}

// What take() found.
enum class Taken {
    yes,    // this user's private copy, opened and locked
    theirs, // a regular file of root's or the file's owner's, named as a copy for the file
    no,     // nothing, or nothing to take: not named so, not private, held by a live run
};

// Opens and read-locks l.base in l.dir if it is exactly what lintrim makes
// for the file whose fstat is file: a regular file of this user named for the
// file's inode (or named), mode 0600, one link, and not the file itself, that
// no live run holds. Whatever it is, it is looked at before it is opened.
Taken take(Leftover& l, const struct stat& file, std::string_view named = {}) {
    if (l.base != named && !named_for(l.base, file.st_ino)) return Taken::no;
    auto ours = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
               st.st_nlink == 1 && (st.st_dev != file.st_dev || st.st_ino != file.st_ino);
    };
    Found found;
    if (found.look(l.dir.get(), l.base, false) != 0) return Taken::no;
    l.st = found.st();
    // Others can plant files in /var/tmp, but only these two could have made
    // a copy that the file needs (root, under sudo, say).
    if (S_ISREG(l.st.st_mode) && l.st.st_uid != ::geteuid())
        return l.st.st_uid == 0 || l.st.st_uid == file.st_uid ? Taken::theirs : Taken::no;
    if (!ours(l.st) || found.open(O_RDONLY, l.fd) != 0) return Taken::no;
    // A live run holds its copy's lock: not ours to judge, and never waited for.
    if (lock_byte(l.fd.get(), 0, false, false) != 0 || ::fstat(l.fd.get(), &l.st) != 0 ||
        !ours(l.st)) {
        l.fd = Fd();
        return Taken::no;
    }
    return Taken::yes;
}

// Why a file whose copy l is of another user's (Taken::theirs) is refused.
std::string theirs(const Leftover& l) {
    return "its converted copy " + quote(l.path) + " is another user's (uid " +
           std::to_string(l.st.st_uid) + "): running lintrim on it as that user finishes it";
}

// Removes the leftover if its name still leads to it; reports and returns
// false on failure.
bool discard(const Leftover& l) {
    struct stat named {};
    if (::fstatat(l.dir.get(), l.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != l.st.st_dev || named.st_ino != l.st.st_ino)
        return true;
    if (::unlinkat(l.dir.get(), l.base.c_str(), 0) == 0 || errno == ENOENT) return true;
    report(l.path, errno);
    return false;
}

// The rewrite that the taken leftover's seal states, if it has one that fits
// its size.
std::optional<Rewrite> read_seal(const Leftover& l) {
    std::string b(seal_size, '\0');
    if (read_some(l.fd.get(), b.data(), b.size(), 0) != static_cast<ssize_t>(seal_size))
        return std::nullopt;
    auto rw = decode_seal(b);
    if (!rw || l.st.st_size != seal_block + rw->old_size + static_cast<off_t>(rw->map_size))
        return std::nullopt;
    return rw;
}

// Whether the taken leftover bears the seal of an earlier version, whose
// run may have touched the file.
bool sealed_before(const Leftover& l) {
    constexpr std::string_view earlier = "nltseal";
    char b[8] = {};
    return read_some(l.fd.get(), b, sizeof b, 0) == static_cast<ssize_t>(sizeof b) &&
           std::string_view(b, earlier.size()) == earlier && b[7] >= '1' && b[7] <= '4';
}

// What the user of a refused file can do, for the end of its message.
struct WayOut {
    bool record = false;       // the file carries its record, which either way removes
    std::string copy{};        // this user's copy for the file, which either way removes
    std::string finished{};    // the rewrite finished, what follows L kept: written out here
    std::string not_written{}; // else why it could not be, where it was tried
    off_t length = 0;          // L
    bool converted = false;    // the file is converted already: kept, not converted again
};

Recovery refuse(const std::string& path, const std::string& why, const WayOut& w) {
    std::string gone;
    const auto then = [&gone](const std::string& command) {
        gone += (gone.empty() ? "" : " && ") + command;
    };
    if (w.record) then(remove_record_command() + " " + shell_word(path));
    for (const std::string& f : {w.copy, w.finished})
        if (!f.empty()) then("rm " + shell_word(f));
    std::string way = "; to " + std::string(w.converted ? "keep it as it is: " + gone
                                                        : "convert it as it stands: " + gone +
                                                              (gone.empty() ? "" : " && ") +
                                                              "lintrim " + shell_word(path));
    if (!w.finished.empty())
        way += "; or, to finish the interrupted conversion, keeping what follows byte " +
               std::to_string(w.length) + ": cat " + shell_word(w.finished) + " > " +
               shell_word(path) + " && " + gone;
    else if (!w.not_written.empty())
        way += " (finishing it was not written out: " + w.not_written + ")";
    report(path, "may be half converted: " + why + "; left as it is" + way +
                     " (see INTERRUPTED CONVERSIONS in lintrim(1))");
    return Recovery::failed;
}

Recovery failed(const std::string& path, int err) {
    report(path, err);
    return Recovery::failed;
}

// Writes into out, a new file, the rewrite rw of the file open as fd as the
// verdict finish would leave it: the new content up to L, and what follows L
// converted; returns 0, EILSEQ when what follows L is not text, or the errno.
int write_finished(int fd, const Rewrite& rw, const Content& content, int out) {
    int err = 0;
    if (copy_range(fd, 0, out, 0, rw.from, err) != Side::none ||
        content.write_to(out, rw.from, rw.length - rw.from, err) != Side::none)
        return err;
    TrimState state{.unit = rw.unit};
    Buffer buf(io_block_size);
    Buffer done(io_block_size + trim_slack);
    for (off_t in = rw.length, at = rw.length;;) {
        const ssize_t r = read_some(fd, buf.data(), io_block_size, in);
        if (r < 0) return errno;
        const std::size_t n =
            r > 0 ? trim_line_end(state, {buf.data(), static_cast<std::size_t>(r)}, done.data())
                  : trim_finish(state, done.data());
        if (state.foreign != std::string_view::npos || (r == 0 && state.part_size != 0))
            return EILSEQ;
        if ((err = write_all(out, done.data(), n, at)) != 0) return err;
        if (r == 0) return 0;
        in += r;
        at += static_cast<off_t>(n);
    }
}

// Writes out the rewrite rec of the file at path, open as fd, finished with
// what follows L kept, beside the file or else in /var/tmp, as a plain file
// of this user's that w names; or says in w why it could not.
void write_out(const std::string& path, int fd, const Rewrite& rw, const Content& content,
               WayOut& w) {
    int err = 0;
    for (const Place& p : copy_places(path, fd, rw.id, false, err)) {
        const std::string name =
            (p.beside ? ".lintrim." + std::to_string(rw.id.ino) : p.name) + ".finished";
        const std::string at = in_dir(p.dir, name);
        // One written by an earlier refusal is this user's own, and goes.
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_nlink == 1)
            (void)::unlink(at.c_str());
        Fd out(::open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        const bool made = out.valid();
        err = made ? write_finished(fd, rw, content, out.get()) : errno;
        if (err == 0) err = out.close();
        if (err == 0) {
            w.finished = at;
            return;
        }
        if (made) (void)::unlink(at.c_str());
        w.not_written = quote(at) + ": " + std::strerror(err);
    }
}

// Rule 8e for the file at path, open as fd, with fstat st: decides from its
// blocks whether the rewrite rec, whose new content is content, touched it
// and how far, and finishes, clears or refuses it accordingly. set_id: the
// bits the file had, by its private copy, whose writes cleared them if not
// rw.bits_kept.
Recovery finish(const std::string& path, int fd, const struct stat& st, Record& rec,
                const Content& content, mode_t set_id, bool recorded, WayOut w, off_t& converted,
                bool proven = true) {
    const Rewrite& rw = rec.rw;
    const off_t size = st.st_size;
    if (set_id != 0 && (st.st_mode & set_id) != set_id && rw.bits_kept)
        return refuse(path,
                      "a write by another process since a conversion of it was interrupted "
                      "cleared its set-ID bits, which that conversion's writes kept",
                      w);
    const timespec modified = modified_time(st);
    const bool untouched =
        modified.tv_sec == rw.modified.tv_sec && modified.tv_nsec == rw.modified.tv_nsec;
    Blocks b;
    if (size >= rw.length) {
        if (int err = compare_blocks(fd, content, rw, std::min(size, rw.old_size), b); err != 0)
            return failed(path, err);
    }
    const Evidence e = evidence_of(rw, size, untouched, b);
    Verdict v = decide(e);
    // A copy not shown to be the file's may let it be converted anew, but it
    // is finished only by the user's hand.
    if (!proven && v != Verdict::anew) v = Verdict::unsure;
    const std::string l = "its first " + std::to_string(rw.length) + " bytes";
    switch (v) {
    case Verdict::changed:
    case Verdict::unsure:
        w.length = rw.length;
        if (size >= rw.length) write_out(path, fd, rw, content, w);
        return refuse(path,
                      !proven ? "its converted copy " + quote(w.copy) +
                                    ", beside it under its name, is not shown to be its own: it "
                                    "names another inode or device, as FAT and exFAT number "
                                    "files anew at each mount, or a file it replaced"
                      : v == Verdict::changed ? "changed since a conversion of it was interrupted"
                      : e.blocks == BlockClass::all_old
                          ? "nothing of an interrupted conversion is written in it, and what "
                            "follows " +
                                l + " may be bytes appended since its cut, or its old end, edited"
                          : "what follows " + l +
                                " is its old end, which an interrupted conversion had still to "
                                "cut off, or the same bytes appended since the cut",
                      w);
    case Verdict::anew:
        if (int err = recorded ? remove_record(fd) : 0; err != 0) return failed(path, err);
        return Recovery::none;
    case Verdict::cleared:
        converted = rw.length;
        return complete(path, fd, set_id, content.copy, rw.length, recorded, rw.bits_kept)
                   ? Recovery::cleared
                   : Recovery::failed;
    case Verdict::finish:
    case Verdict::finish_cut:
        break;
    }
    HoldInterrupts hold;
    int err = 0;
    if (recorded && rec.stage != Stage::cutting) {
        rec.stage = Stage::cutting;
        if ((err = record(fd, rec)) != 0) return failed(path, err);
    }
    if (Side side = put_in_place(fd, rw, content, v == Verdict::finish_cut, err);
        side != Side::none) {
        report(side == Side::source && !rec.journal() ? w.copy : path, err);
        return Recovery::failed;
    }
    converted = rw.length;
    return complete(path, fd, set_id, content.copy, rw.length, recorded, rw.bits_kept)
               ? Recovery::finished
               : Recovery::failed;
}

// Rule 8, for the file at path open as fd, with fstat st, that carries the
// record `value`.
Recovery follow_record(const std::string& path, int fd, const struct stat& st, int write_err,
                       const std::string& value, off_t& converted) {
    WayOut w{.record = true};
    std::optional<Record> decoded = decode_record(value);
    if (!decoded)
        return refuse(path,
                      "it carries a rewrite record that cannot be read (one of an earlier "
                      "version of lintrim is finished by that version)",
                      w);
    Record& rec = *decoded;
    const Rewrite& rw = rec.rw;
    // b. Never made for a file with a set-ID bit: the file's writers can write it.
    if (rec.journal() && (st.st_mode & (S_ISUID | S_ISGID)) != 0)
        return refuse(path,
                      "it has a set-ID bit and carries a journal, which no run makes for "
                      "such a file",
                      w);
    // Until the next run that may write it, a record stays.
    auto clear = [&] {
        if (write_err != 0) return true;
        if (int err = remove_record(fd); err != 0) {
            report(path, err);
            return false;
        }
        return true;
    };
    Leftover l;
    l.path = rec.journal() ? std::string() : copy_path(path, rec.copy);
    const Taken taken = rec.journal() || open_parent(l) != 0 ? Taken::no : take(l, st);
    const std::optional<Rewrite> sealed = taken == Taken::yes ? read_seal(l) : std::nullopt;
    const FileId id = file_id(fd, st);
    if (taken != Taken::no) w.copy = l.path;

    // a. The copy was being made: the file is untouched.
    if (rec.stage == Stage::copying) {
        if (write_err == 0 && taken == Taken::yes && (!sealed || same_file(sealed->id, id)) &&
            !discard(l))
            return Recovery::failed;
        return clear() ? Recovery::none : Recovery::failed;
    }
    // The mark comes before the first byte a rewrite changes.
    Unit unit = Unit::byte;
    if (int err = file_unit(fd, unit); err != 0) return failed(path, err);
    if (unit != rw.unit)
        return refuse(path, "its byte-order mark is not the one its rewrite record states", w);
    const std::string gone = taken == Taken::theirs ? theirs(l)
                                                    : "its converted copy " + quote(l.path) +
                                                          " is gone or not the one made for it";

    // c. Finished already: the record outlived the rewrite.
    if (rec.stage == Stage::cutting && st.st_size >= rw.length &&
        (st.st_size < rw.old_size || rw.length == rw.old_size)) {
        bool finished = false;
        const Content file{.copy = fd, .bytes = {}, .map = {}, .from = rw.from, .base = 0};
        if (int err = check_content(file, rw, finished, false); err != 0) return failed(path, err);
        if (finished) {
            // The copy may be another file's, when the record came with a copy of it.
            const bool own = sealed && *sealed == rw && same_file(rw.id, id);
            // The record's bits only ever lead to a refusal; the copy's give them back.
            if (write_err == 0 && (st.st_mode & rw.set_id) != rw.set_id) {
                w.converted = true;
                if (!own)
                    return refuse(path, "its set-ID bits cannot be given back, as " + gone, w);
                if (!settle_set_id(path, fd, sealed->set_id, l.fd.get(), rw.length,
                                   sealed->bits_kept))
                    return Recovery::failed;
            }
            if (!clear()) return Recovery::failed;
            if (write_err == 0 && own && !discard(l)) return Recovery::failed;
            converted = write_err == 0 ? rw.length : 0;
            return write_err == 0 ? Recovery::cleared : Recovery::none;
        }
    }

    // d. Only the journal, or the file's own copy whole, may finish it.
    Content content{.copy = -1,
                    .bytes = rec.content,
                    .map = rec.map,
                    .from = rw.from,
                    .map_at = seal_block + rw.old_size};
    mode_t set_id = 0;
    if (!rec.journal()) {
        if (!same_file(rw.id, id)) {
            // Its inode and birth time, on a device of another number where
            // no name of the volume lasts: it, plugged in again, or a copy.
            FileId here = rw.id;
            here.dev = id.dev;
            here.volume = id.volume;
            return refuse(path,
                          same_file(here, id) && rw.id.born && !(rw.id.volume && id.volume)
                              ? "its rewrite record names it on device " +
                                    std::to_string(static_cast<std::uint64_t>(rw.id.dev)) +
                                    ", the number its volume may have had before it was "
                                    "plugged in again, or a file it was copied from"
                              : "it carries the rewrite record of another file, copied with "
                                "it, naming " +
                                    quote(l.path),
                          w);
        }
        if (!sealed || !(*sealed == rw)) return refuse(path, gone, w);
        content.copy = l.fd.get();
        set_id = sealed->set_id; // from the copy, never from the record
    }
    bool whole = false;
    if (int err = check_content(content, rw, whole); err != 0)
        return failed(rec.journal() ? path : l.path, err);
    if (!whole)
        return refuse(path,
                      rec.journal() ? "it carries a rewrite record that cannot be read" : gone, w);
    if (write_err != 0) return failed(path, write_err);

    // e. Finished or refused by its blocks.
    Recovery r = finish(path, fd, st, rec, content, set_id, true, w, converted);
    if (r != Recovery::failed && taken == Taken::yes && !discard(l)) return Recovery::failed;
    return r;
}

// Rule 9: what a copy made without a record says, where one is made for the
// file, or an earlier version's in TMPDIR.
Recovery look_for_copies(const std::string& path, int fd, struct stat st, int write_err,
                         off_t& converted) {
    const FileId id = file_id(fd, st);
    int err = 0;
    std::vector<Leftover> found;
    std::string by_name; // the copy beside the file, named after it
    for (const Place& p : copy_places(path, fd, id, false, err)) {
        Leftover& l = found.emplace_back();
        l.path = in_dir(p.dir, p.name);
        if (p.beside) by_name = p.name;
        if (open_parent(l) != 0) found.pop_back();
    }
    // Earlier versions named their copies lintrim.INODE.XXXXXX, in TMPDIR,
    // looked for where it can be read.
    const std::string dir = temp_dir();
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid() && errno != ENOENT && errno != EACCES) return failed(dir, errno);
    if (d.valid()) {
        struct Close {
            void operator()(DIR* p) const { ::closedir(p); }
        };
        std::unique_ptr<DIR, Close> list(::fdopendir(::dup(d.get())));
        if (!list) return failed(dir, errno);
        const std::string prefix = "lintrim." + std::to_string(st.st_ino) + ".";
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(list.get());
            if (e == nullptr) break;
            if (!std::string_view(e->d_name).starts_with(prefix)) continue;
            Leftover& l = found.emplace_back();
            l.path = in_dir(dir, e->d_name);
            l.base = e->d_name;
            l.dir = Fd(::dup(d.get()));
            if (!l.dir.valid()) return failed(dir, errno);
        }
        if (errno != 0) return failed(dir, errno);
    }
    Recovery result = Recovery::none;
    for (Leftover& l : found) {
        const Taken taken = take(l, st, by_name);
        const WayOut w{.copy = taken != Taken::no ? l.path : std::string()};
        if (taken == Taken::theirs) return refuse(path, theirs(l), w);
        if (taken != Taken::yes) continue;
        std::optional<Rewrite> rw = read_seal(l);
        bool whole = false;
        Content content{.copy = l.fd.get(),
                        .bytes = {},
                        .map = {},
                        .from = rw ? rw->from : 0,
                        .map_at = seal_block + (rw ? rw->old_size : 0)};
        if (rw) {
            if (int e = check_content(content, *rw, whole); e != 0) return failed(l.path, e);
        }
        if (!rw && sealed_before(l))
            return refuse(path,
                          "its converted copy " + quote(l.path) +
                              " was sealed by an earlier version of lintrim, which finishes it",
                          w);
        if (!rw || !whole) {
            // Never sealed, or torn by a power cut: its run never touched the file.
            if (!discard(l)) return Recovery::failed;
            continue;
        }
        // Beside the file, by its name, a copy may show another inode or
        // device where the file system numbers files anew at each mount (FAT
        // and exFAT on Linux); only a birth time can still tell, and where it
        // cannot, the copy may be a file's that this one replaced. Elsewhere
        // the name is the inode's: another file's (a snapshot's, say).
        const bool proven = same_file(rw->id, id) ||
                            (rw->id.born && id.born && rw->id.born->tv_sec == id.born->tv_sec &&
                             rw->id.born->tv_nsec == id.born->tv_nsec);
        if (!proven && l.base != by_name) continue;
        Unit unit = Unit::byte;
        if (int e = file_unit(fd, unit); e != 0) return failed(path, e);
        if (unit != rw->unit)
            return refuse(path,
                          "its byte-order mark is not the one its converted copy " + quote(l.path) +
                              " states",
                          w);
        if (write_err != 0) return failed(path, write_err);
        Record rec{.stage = Stage::cutting, .rw = *rw, .copy = l.path, .content = {}, .map = {}};
        Recovery r = finish(path, fd, st, rec, content, rw->set_id, false, w, converted, proven);
        if (r == Recovery::failed || !discard(l)) return Recovery::failed;
        if (r != Recovery::none && result != Recovery::finished) result = r;
        if (::fstat(fd, &st) != 0) return failed(path, errno);
    }
    return result;
}

} // namespace

OwnRecord::~OwnRecord() {
    if (fd_ >= 0) (void)remove_record(fd_);
}

bool seal(const TempFile& copy, const Rewrite& rw, bool same_device) {
    const std::string b = encode_seal(rw);
    int err = write_all(copy.fd(), b.data(), b.size(), 0);
    if (err == 0) err = flush_in_order(copy.fd());
    // A new file's name is only sure to survive a power cut once its directory
    // is flushed too; on another device than the file, flushed for good.
    if (err != 0) {
        report(copy.path(), err);
        return false;
    }
    const std::string& path = copy.path();
    const std::string dir = path.substr(0, std::max<std::size_t>(path.find_last_of('/'), 1));
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    err = !d.valid() ? errno : same_device ? flush_in_order(d.get()) : flush_to_disk(d.get());
    // File systems that cannot flush a directory say EINVAL; on them a
    // flushed file keeps its name by itself.
    if (err != 0 && err != EINVAL) {
        report(dir, err); // the copy is removed as the run ends: its directory is at fault
        return false;
    }
    return true;
}

int record(int fd, const Record& rec) {
    int err = write_record(fd, encode_record(rec));
    // Only the record that lets the file change must be on disk first.
    if (err == 0 && rec.stage == Stage::recorded && (err = flush_in_order(fd)) != 0)
        (void)remove_record(fd); // the file is untouched: nothing to record
    return err;
}

std::string where_kept(const Record& rec, const std::string& copy) {
    return rec.journal()
               ? "its converted content is kept in its attribute " + std::string(record_attribute())
               : "its converted copy is kept in " + quote(copy);
}

std::string copy_path(const std::string& path, const std::string& copy) {
    if (copy.find('/') != std::string::npos) return copy;
    const std::string dir = file_dir(path);
    return in_dir(dir, copy);
}

std::vector<Place> copy_places(const std::string& path, int fd, const FileId& id, bool records,
                               int& err) {
    std::string volume;
    if (id.volume) {
        for (unsigned char b : *id.volume) {
            volume.push_back("0123456789abcdef"[b >> 4]);
            volume.push_back("0123456789abcdef"[b & 15]);
        }
    } else {
        char dev[24];
        (void)std::snprintf(dev, sizeof dev, "d%llx", static_cast<unsigned long long>(id.dev));
        volume = dev;
    }
    const std::string elsewhere = "lintrim." + volume + "." + std::to_string(id.ino);
    const auto real = [](const char* dir) {
        Malloced r(::realpath(dir, nullptr));
        return r ? std::string(r.get()) : std::string();
    };
    if (const char* tmpdir = std::getenv("TMPDIR"); records && tmpdir != nullptr && *tmpdir != 0) {
        const std::string dir = real(tmpdir);
        Fd d(dir.empty() ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d.valid()) {
            err = errno;
            return {};
        }
        if (lasts_as_long(dir, d.get(), fd)) return {{dir, elsewhere, false}};
    }
    std::vector<Place> places;
    std::string name;
    // Without a record, beside the file a copy has the file's own name: FAT
    // and exFAT on Linux number files anew at each mount.
    if (const std::string dir = file_dir(path, &name); !dir.empty())
        places.push_back(
            {dir, records ? ".lintrim." + std::to_string(id.ino) : beside_name(name), true});
    if (const std::string dir = real("/var/tmp"); !dir.empty())
        places.push_back({dir, elsewhere, false});
    return places;
}

bool clear_stale(const Place& place, const struct stat& file) {
    Leftover l;
    l.path = in_dir(place.dir, place.name);
    return open_parent(l) == 0 && take(l, file, place.name) == Taken::yes && discard(l);
}

Side put_in_place(int fd, const Rewrite& rw, const Content& content, bool cut, int& err) {
    err = 0;
    if (cut && (err = truncate_file(fd, rw.length)) != 0) return Side::target;
    if (Side failed = content.write_to(fd, rw.from, rw.length - rw.from, err); failed != Side::none)
        return failed;
    return (err = flush_to_disk(fd)) == 0 ? Side::none : Side::target;
}

namespace {

// The bits of set_id, named for a message.
std::string bits_named(mode_t set_id) {
    if (set_id == (S_ISUID | S_ISGID)) return "set-user-ID and set-group-ID bits";
    return set_id == S_ISUID ? "set-user-ID bit" : "set-group-ID bit";
}

// Sets same to whether the file open as fd holds exactly the length bytes
// that ref holds from seal_block on; returns 0 or the errno.
int same_as(int fd, int ref, off_t length, bool& same) {
    struct stat a {};
    if (::fstat(fd, &a) != 0) return errno;
    same = a.st_size == length;
    Buffer x(io_block_size);
    Buffer y(io_block_size);
    for (off_t at = 0; same && at < a.st_size;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(a.st_size - at, io_block_size));
        int err = read_exact(fd, x.data(), n, at);
        if (err == EIO) return same = false, 0; // shortened meanwhile
        if (err == 0) err = read_exact(ref, y.data(), n, seal_block + at);
        if (err != 0) return err;
        same = std::memcmp(x.data(), y.data(), n) == 0;
        at += static_cast<off_t>(n);
    }
    return 0;
}

} // namespace

bool settle_set_id(const std::string& path, int fd, mode_t set_id, int ref, off_t length,
                   bool kept_before) {
    if (set_id == 0) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        report(path, errno);
        return false;
    }
    const mode_t missing = set_id & ~st.st_mode;
    if (missing == 0) return true;
    // Gone after writes that all kept them: another process wrote the file.
    if ((kept_before && writes_keep_set_id()) || ref < 0) {
        report(path, "written by another process since its conversion began, which cleared its " +
                         bits_named(missing) + "; left without " +
                         (missing == (S_ISUID | S_ISGID) ? "them" : "it"));
        return false;
    }
    const mode_t without = st.st_mode & 07777;
    int err = ::fchmod(fd, without | missing) == 0 ? 0 : errno;
    const bool set = err == 0;
    // A user outside the file's group may not set its set-group-ID bit, and
    // chmod drops it without a word.
    if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
    if (err == 0 && (st.st_mode & missing) != missing) err = EPERM;
    bool same = false;
    if (err == 0) err = same_as(fd, ref, length, same);
    // A write after the bits were set has cleared them by itself; one before
    // shows in the content.
    if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
    const bool written = err == 0 && (!same || (st.st_mode & missing) != missing);
    if (err == 0 && !written) return true;
    std::string why = written
                          ? "written by another process during its conversion; left without "
                            "its " +
                                bits_named(missing)
                          : "its " + bits_named(missing) +
                                " could not be given back after writing it: " + std::strerror(err);
    if (set && ::fchmod(fd, without) != 0)
        why += ", and not taken off again: " + std::string(std::strerror(errno));
    report(path, why);
    return false;
}

bool complete(const std::string& path, int fd, mode_t set_id, int ref, off_t length, bool recorded,
              bool kept_before) {
    if (!settle_set_id(path, fd, set_id, ref, length, kept_before)) return false;
    if (int err = recorded ? remove_record(fd) : 0; err != 0) {
        report(path, err);
        return false;
    }
    return true;
}

Recovery finish_interrupted(const std::string& path, int fd, const struct stat& st, int write_err,
                            bool& records, off_t& converted) {
    converted = 0;
    std::string value;
    int err = read_record(fd, value);
    records = err != ENOTSUP;
    if (!records) return look_for_copies(path, fd, st, write_err, converted);
    if (err != 0) return failed(path, err);
    return value.empty() ? Recovery::none
                         : follow_record(path, fd, st, write_err, value, converted);
}

} // namespace lintrim
