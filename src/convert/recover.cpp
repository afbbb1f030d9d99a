#include "recover.hpp"

#include "checksum.hpp"
#include "places.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "quote.hpp"
#include "roll.hpp"
#include "signals.hpp"
#include "trim.hpp"
#include "verdict.hpp"
#include "way_out.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace lintrim {

FileId file_id(int fd, const struct stat& st) {
    return {st.st_dev, st.st_ino, birth_time(fd, st), volume_id(fd)};
}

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

namespace {

// Sets same to whether the file open as fd starts with the first n bytes of
// content; returns 0 or the errno.
int same_start(int fd, const Content& content, off_t n, bool& same) {
    Buffer f(io_block_size);
    Buffer c(io_block_size);
    same = true;
    for (off_t x = 0; x < n && same; x += static_cast<off_t>(io_block_size)) {
        const auto k = static_cast<std::size_t>(std::min(n - x, static_cast<off_t>(io_block_size)));
        int err = read_exact(fd, f.data(), k, x);
        if (err == EIO) return same = false, 0; // shortened meanwhile
        if (err == 0) err = content.read(c.data(), k, x);
        if (err != 0) return err;
        same = std::memcmp(f.data(), c.data(), k) == 0;
    }
    return 0;
}

} // namespace

int Content::read_map(char* out, std::size_t n, std::uint64_t at) const {
    if (copy >= 0) return read_exact(copy, out, n, map_at + static_cast<off_t>(at));
    if (at > map.size() || n > map.size() - at) return EIO;
    std::memcpy(out, map.data() + at, n);
    return 0;
}

Side Content::write_to(int fd, off_t at, off_t len, int& err) const {
    if (copy >= 0) {
        // In pieces, to show how far it has got.
        constexpr off_t piece = off_t{64} << 20;
        for (off_t done = 0; done < len; done += piece) {
            const off_t n = std::min(piece, len - done);
            if (Side failed = copy_range(copy, base + at + done, fd, at + done, n, err);
                failed != Side::none)
                return failed;
            progress("writing it back", done + n, len);
        }
        return Side::none;
    }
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
    // How many LFs are left in the map's current run, all of one kind (left
    // in lost), taken at once; 0 as next() gives nullopt.
    std::uint64_t take_run(bool& lost) {
        for (;;) {
            if (std::uint64_t n = reader_.take_run(lost); n > 0) return n;
            if (at_ == size_ || reader_.bad() || err_ != 0 || !fetch()) return 0;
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
        if (with_map) lfs += count_lf({buf.data(), n}, rw.unit);
        off += static_cast<off_t>(n);
        progress("checking an interrupted conversion", off, rw.length);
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
            if (rw_.unit == Unit::byte && !(at_ + 1 == rw_.length && rw_.lf_added)) {
                // Bytes stand for themselves, and an LF (but one that
                // conversion added) for itself after the CR it lost if the
                // map says so: line by line, a run of the map at a time, to
                // the end of the buffer, of out, or to the last unit.
                const char* const end = c +
                                        std::min<off_t>(start_ + static_cast<off_t>(size_),
                                                        rw_.length - (rw_.lf_added ? 1 : 0)) -
                                        at_;
                const char* p = c;
                while (p < end && n > 0) {
                    if (*p != LF) {
                        const auto most =
                            std::min<std::size_t>(n, static_cast<std::size_t>(end - p));
                        const void* lf = std::memchr(p, LF, most);
                        const std::size_t k =
                            lf == nullptr
                                ? most
                                : static_cast<std::size_t>(static_cast<const char*>(lf) - p);
                        std::memcpy(out, p, k);
                        out += k;
                        n -= k;
                        p += k;
                        continue;
                    }
                    if (run_left_ == 0 && (run_left_ = map_.take_run(run_lost_)) == 0)
                        return map_.err() != 0 ? map_.err() : EIO;
                    --run_left_;
                    ++p;
                    if (run_lost_) {
                        *out++ = CR;
                        if (--n == 0) {
                            head_ = 0;
                            queued_ = 1;
                            queue_[0] = LF;
                            break;
                        }
                    }
                    *out++ = LF;
                    --n;
                }
                at_ += p - c;
                continue;
            }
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
    char queue_[12] = {};        // what the last unit of the new content stood for
    std::uint64_t run_left_ = 0; // LFs taken from the map and not yet rebuilt
    bool run_lost_ = false;      // whether they lost a CR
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
        progress("comparing an interrupted conversion", x, end);
    }
    return 0;
}

Recovery failed(const std::string& path, int err) {
    report(path, err);
    return Recovery::failed;
}

// Says in w what each way out of a refused rewrite rw does to the file of the
// given size, whose blocks b and evidence e show.
void describe(const Rewrite& rw, off_t size, const Blocks& b, const Evidence& e, WayOut& w) {
    const auto n = [](off_t x) { return std::to_string(x); };
    w.finishable = true;
    w.finish_does =
        "writes its converted content from byte " + n(rw.from) + " to byte " + n(rw.length);
    if (b.edited_to > 0)
        w.finish_does +=
            ", dropping the edit of bytes " + n(b.edited_from) + " to " + n(b.edited_to);
    if (size > rw.length) {
        if (e.tail_old && e.size == SizeClass::old)
            w.finish_does += ", and cuts off its old end from there";
        else
            w.finish_does += ", and keeps the " + n(size - rw.length) +
                             " bytes that follow, converted" +
                             (e.tail_old && size >= rw.old_size
                                  ? ", though its old end among them then comes twice"
                                  : "");
    }
    w.anew_does = size < rw.old_size ? "loses whatever of the last " + n(rw.old_size - size) +
                                           " bytes of its old content the cut took off, which "
                                           "only the converted content holds"
                                     : "keeps every byte it holds";
    if (e.blocks != BlockClass::all_old)
        w.anew_does += ", and converts again the lines converted already";
}

// Rule 8e for the file at path, open as fd, with fstat st: decides from its
// blocks whether the rewrite rec, whose new content is content, touched it
// and how far, and finishes, clears or refuses it accordingly, or as the
// user chose. set_id: the bits the file had, by its private copy, whose
// writes cleared them if not rw.bits_kept.
Recovery finish(const std::string& path, int fd, const struct stat& st, Record& rec,
                const Content& content, mode_t set_id, Choice choice, WayOut w, off_t& converted) {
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
    const std::string l = "its first " + std::to_string(rw.length) + " bytes";
    if ((v == Verdict::changed || v == Verdict::unsure) && choice == Choice::finish)
        v = e.tail_old && e.size == SizeClass::old ? Verdict::finish_cut : Verdict::finish;
    switch (v) {
    case Verdict::changed:
    case Verdict::unsure:
        describe(rw, size, b, e, w);
        return refuse(path,
                      v == Verdict::changed ? "changed since a conversion of it was interrupted"
                      : e.blocks == BlockClass::all_old
                          ? "nothing of an interrupted conversion is written in it, and what "
                            "follows " +
                                l + " may be bytes appended since its cut, or its old end, edited"
                          : "what follows " + l +
                                " is its old end, which an interrupted conversion had still to "
                                "cut off, or the same bytes appended since the cut",
                      w);
    case Verdict::anew:
        return Recovery::none; // the record goes as the copy does
    case Verdict::cleared:
        converted = rw.length;
        return settle_set_id(path, fd, set_id, content.copy, rw.length, rw.bits_kept)
                   ? Recovery::cleared
                   : Recovery::failed;
    case Verdict::finish:
    case Verdict::finish_cut:
        break;
    }
    HoldInterrupts hold;
    int err = 0;
    if (rec.stage != Stage::cutting) {
        rec.stage = Stage::cutting;
        if ((err = record(fd, rec)) != 0) return failed(path, err);
    }
    if (Side side = put_in_place(fd, rw, content, v == Verdict::finish_cut, err);
        side != Side::none) {
        report(side == Side::source && !rec.journal() ? rec.copy : path, err);
        return Recovery::failed;
    }
    converted = rw.length;
    return settle_set_id(path, fd, set_id, content.copy, rw.length, rw.bits_kept)
               ? Recovery::finished
               : Recovery::failed;
}

// Rule 11 for the file at path, open as fd with fstat st, whose rewrite in
// place rw kept its journal l: finishes it where the file is as the run left
// it, clears it where nothing was written or the old content is back, and
// refuses it otherwise, or does what the user chose.
Recovery finish_rolling(const std::string& path, int fd, const struct stat& st, Record& rec,
                        const Leftover& l, Choice choice, WayOut w, off_t& converted) {
    HoldInterrupts hold;
    const Rewrite& rw = rec.rw;
    Rollback b;
    bool in_journal = false;
    int err = roll_back_in(fd, st, rw, l.fd.get(), choice == Choice::finish, b, in_journal);
    if (err != 0) return failed(in_journal ? l.path : path, err);
    if (b.seen == Rolled::untouched || b.seen == Rolled::old) return Recovery::none;
    if (b.seen == Rolled::changed && (choice != Choice::finish || !b.finishable)) {
        // Finishing goes on from where the chunk's input ended: a file cut
        // short of it lost what would follow.
        w.finishable = b.finishable;
        w.finish_does = "writes the chunk it was writing, keeps what comes before as it is, drops "
                        "the old lines after it that were converted already, and converts the rest";
        return refuse(
            path,
            std::string("changed since a conversion of it was interrupted") +
                (b.finishable ? "" : ", and shortened past where that conversion had read"),
            w);
    }
    // The chunk put in place once more, whatever of it was.
    Roll& r = b.at;
    const off_t at = r.out - static_cast<off_t>(b.redo.size());
    if ((err = write_all(fd, b.redo.data(), b.redo.size(), at)) != 0 ||
        (err = b.cut ? flush_to_disk(fd) : flush_in_order(fd)) != 0)
        return failed(path, err);
    if (!b.cut && (err = roll_on(fd, rw, l.fd.get(), r, in_journal)) != 0)
        return failed(in_journal ? l.path : path, err);
    // The record shows the file whole before its journal goes (rule 11d).
    rec.stage = Stage::cutting;
    rec.rw.length = r.out;
    rec.rw.sum = r.written.digest();
    if ((err = record(fd, rec)) != 0 || (err = flush_in_order(fd)) != 0) return failed(path, err);
    converted = r.ended_at;
    return Recovery::finished;
}

// Why the copy l, of this user's, cannot finish its file: a seal, but not
// one of this version's.
std::string unreadable_seal(const Leftover& l) {
    return "its converted copy " + quote(l.path) +
           " carries a seal that this version of lintrim cannot read (one of another version "
           "is finished by that version)";
}

// Whether everyone who may read the file open as fd, whose fstat is st,
// could read the file sealed as rw: only then may that file's content go
// into it. Its owner is the sealed file's.
bool readers_within(int fd, const struct stat& st, const Rewrite& rw) {
    // Any user but the owner, of whatever group.
    const bool anyone = (rw.mode & S_IROTH) != 0 && (rw.mode & S_IRGRP) != 0;
    if ((st.st_mode & S_IROTH) != 0 && !anyone) return false;
    if ((st.st_mode & S_IRGRP) != 0 && !anyone &&
        ((rw.mode & S_IRGRP) == 0 || st.st_gid != rw.group))
        return false;
    return !extended_acl(fd);
}

// Rule 8, for the file at path open as fd, with fstat st, that carries the
// record `value`, and the user's choice of a way out.
Recovery follow_record(const std::string& path, int fd, const struct stat& st, int write_err,
                       const std::string& value, Choice choice, off_t& converted) {
    WayOut w;
    // Until the next run that may write it, a record stays.
    std::optional<Record> decoded = decode_record(value);
    // The marker of its copy, if any, goes with the record, and before it,
    // as does a journal's.
    const std::string marked =
        decoded && !decoded->journal() ? copy_path(path, decoded->copy) : std::string();
    const std::string mark =
        decoded && decoded->journal() ? journal_mark(st.st_dev, st.st_ino) : marked;
    auto clear = [&](bool marker = true) {
        if (write_err != 0) return true;
        if (marker && !mark.empty()) clear_marker(path, mark);
        if (int err = remove_record(fd); err != 0) {
            report(path, err);
            return false;
        }
        return true;
    };
    if (!decoded) {
        if (choice == Choice::anew) return clear() ? Recovery::none : Recovery::failed;
        return refuse(path,
                      "it carries a rewrite record that cannot be read (one of an earlier "
                      "version of lintrim is finished by that version)",
                      w);
    }
    Record& rec = *decoded;
    const Rewrite& rw = rec.rw;
    Leftover l;
    const Taken taken = rec.journal() ? Taken::no : take_named(l, path, marked, st);
    bool blank = true;
    const std::optional<Rewrite> sealed = taken == Taken::yes ? read_seal(l, &blank) : std::nullopt;
    const FileId id = file_id(fd, st);
    // Made for this very file: on its file system, named for its inode, and
    // sealed for it, or not yet sealed.
    const bool made_for_it =
        taken == Taken::yes && !l.other_inode && (!sealed || same_file(sealed->id, id));

    // a. The copy was being made: the file is untouched. And the user's
    // choice to convert it as it stands.
    if (rec.stage == Stage::copying || choice == Choice::anew) {
        if (write_err != 0 && choice == Choice::anew) return failed(path, write_err);
        if (write_err == 0 && made_for_it) {
            if (!(sealed && marked_beside(path, marked)) && !discard(l)) return Recovery::failed;
            clear_marker(path, marked);
        }
        return clear() ? Recovery::none : Recovery::failed;
    }
    // b. Never made for a file with a set-ID bit: the file's writers can write it.
    if (rec.journal() && (st.st_mode & (S_ISUID | S_ISGID)) != 0)
        return refuse(path,
                      "it has a set-ID bit and carries a journal, which no run makes for "
                      "such a file",
                      w);
    // The mark comes before the first byte a rewrite changes.
    Unit unit = Unit::byte;
    if (int err = file_unit(fd, unit); err != 0) return failed(path, err);
    if (unit != rw.unit)
        return refuse(path, "its byte-order mark is not the one its rewrite record states", w);
    const std::string gone = taken == Taken::theirs ? theirs(l)
                             : taken == Taken::yes && !sealed && !blank
                                 ? unreadable_seal(l)
                                 : "its converted copy " + quote(l.path) +
                                       " is gone, on another file system, "
                                       "or not the one made for it";

    // What goes once the file is settled, or left as it was.
    const auto leave = [&](Recovery r) {
        // Another inode's copy, taken beside the file, may still be needed by
        // that file, where it is on this file system: a forged record can name
        // its copy as well as a copy of the file can. It goes only where that
        // file is on another.
        const bool others_here = l.other_inode && sealed &&
                                 (sealed->id.volume && id.volume ? *sealed->id.volume == *id.volume
                                                                 : sealed->id.dev == id.dev);
        // A file left as it was loses its record first, as a run stopped before
        // the cut does, so that its own copy is found by its marker; a finished
        // one last, as that record shows it finished.
        if (r == Recovery::none && !clear(false)) return Recovery::failed;
        if (r != Recovery::failed && taken == Taken::yes && !others_here) {
            if (!marked_beside(path, marked) && !discard(l)) return Recovery::failed;
            clear_marker(path, marked);
        }
        if (r == Recovery::none && !mark.empty()) clear_marker(path, mark);
        if ((r == Recovery::finished || r == Recovery::cleared) && !clear())
            return Recovery::failed;
        return r;
    };

    // 11. A rewrite in place by chunks: only its own journal may finish it.
    if (rw.rolling) {
        w.anew_does = "keeps every byte it holds, half converted as it is, so that old lines "
                      "after its converted part may repeat some converted before them";
        // Whole already, as the record's sum shows: its journal may be gone.
        if (rec.stage == Stage::cutting && write_err == 0 &&
            (st.st_mode & (S_ISUID | S_ISGID)) == 0) {
            bool whole = false;
            if (int err = roll_whole(fd, st, rw, whole); err != 0) return failed(path, err);
            if (whole) {
                converted = rw.length;
                return leave(Recovery::cleared);
            }
        }
        if (!made_for_it || !sealed || !same_roll(*sealed, rw)) return refuse(path, gone, w);
        if (write_err != 0) return failed(path, write_err);
        if ((st.st_mode & (S_ISUID | S_ISGID)) != 0)
            return refuse(path,
                          "it has a set-ID bit and carries the record of a rewrite in place, "
                          "which no run makes for such a file",
                          w);
        return leave(finish_rolling(path, fd, st, rec, l, choice, w, converted));
    }

    // d. Only the journal, or the file's own copy whole, may finish it.
    Content content{.copy = -1,
                    .bytes = rec.content,
                    .map = rec.map,
                    .from = rw.from,
                    .map_at = seal_block + rw.old_size};
    mode_t set_id = 0;
    w.anew_does = "loses what only its converted copy holds";
    std::string unusable; // why the content cannot finish it
    if (!rec.journal()) {
        if (!same_file(rw.id, id)) {
            // Its inode and birth time, on a device of another number where
            // no name of the volume lasts: it, plugged in again, or a copy.
            FileId here = rw.id;
            here.dev = id.dev;
            here.volume = id.volume;
            unusable = same_file(here, id) && rw.id.born && !(rw.id.volume && id.volume)
                           ? "its rewrite record names it on device " +
                                 std::to_string(static_cast<std::uint64_t>(rw.id.dev)) +
                                 ", the number its volume may have had before it was plugged in "
                                 "again, or a file it was copied from"
                           : "it carries the rewrite record of another file, copied with it, "
                             "naming " +
                                 quote(l.path);
            // Copied or moved with its directory (cp -a, mv to another file
            // system), the first copy's place holding none to take: its own
            // came along beside it, and serves it as one put in the file's
            // place is served (8g), its bits left off.
            if (l.path != marked && sealed && *sealed == rw && sealed->set_id == 0 &&
                (st.st_mode & (S_ISUID | S_ISGID)) == 0 && st.st_uid == sealed->owner &&
                readers_within(fd, st, *sealed)) {
                unusable.clear();
                content.copy = l.fd.get();
            }
        } else if (!sealed || !(*sealed == rw)) {
            unusable = gone;
        } else {
            content.copy = l.fd.get();
            set_id = sealed->set_id; // from the copy, never from the record
        }
    }
    if (unusable.empty()) {
        bool whole = false;
        if (int err = check_content(content, rw, whole); err != 0)
            return failed(rec.journal() ? path : l.path, err);
        if (!whole)
            unusable = rec.journal() ? "it carries a rewrite record that cannot be read" : gone;
    }

    // c. Finished already: the record outlived the rewrite. Looked at
    // apart only where the content cannot finish it, or the file cannot be
    // written: otherwise its blocks show it, at one read of the file less.
    if (!unusable.empty() || write_err != 0) {
        if (rec.stage == Stage::cutting && st.st_size >= rw.length &&
            (st.st_size < rw.old_size || rw.length == rw.old_size)) {
            bool finished = false;
            const Content file{.copy = fd, .bytes = {}, .map = {}, .from = rw.from, .base = 0};
            if (int err = check_content(file, rw, finished, false); err != 0)
                return failed(path, err);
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
                if (write_err == 0 && own && !marked_beside(path, marked) && !discard(l))
                    return Recovery::failed;
                if (!clear()) return Recovery::failed;
                converted = write_err == 0 ? rw.length : 0;
                return write_err == 0 ? Recovery::cleared : Recovery::none;
            }
        }
    }
    if (!unusable.empty()) return refuse(path, unusable, w);
    if (write_err != 0) return failed(path, write_err);

    // e. Finished or refused by its blocks.
    return leave(finish(path, fd, st, rec, content, set_id, choice, w, converted));
}

// What a look at a directory found.
enum class Seen { yes, no, unknown };

// Whether the file at path, whose fstat is st, is in the directory that held
// the file whose copy's seal is rw.
Seen in_sealed_dir(const std::string& path, const struct stat& st, const Rewrite& rw) {
    const ino_t now = file_dir_inode(path, st);
    if (rw.dir == 0 || now == 0) return Seen::unknown;
    return now == rw.dir ? Seen::yes : Seen::no;
}

// Whether the directory of the file at path, whose fstat is st, holds under
// another name the file sealed as rw, its record still naming copy: a file
// moved aside (mv f f.old) before a new one took its name.
Seen sealed_file_beside(const std::string& path, const struct stat& st, const Rewrite& rw,
                        const std::string& copy) {
    std::string dir;
    std::string name;
    const Fd d = open_file_dir(path, st, dir, name);
    if (!d.valid()) return Seen::unknown;
    const int found = any_entry(d.get(), [&](const char* entry) {
        // Only a name of that inode's number can be it; the rest are not opened.
        struct stat fs {};
        if (name == entry || ::fstatat(d.get(), entry, &fs, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(fs.st_mode) || fs.st_ino != rw.id.ino)
            return false;
        const Fd f(
            ::openat(d.get(), entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        std::string value;
        if (!f.valid() || ::fstat(f.get(), &fs) != 0 || !S_ISREG(fs.st_mode) ||
            !same_file(rw.id, file_id(f.get(), fs)) || read_record(f.get(), value) != 0)
            return false;
        const std::optional<Record> rec = decode_record(value);
        return rec && !rec->journal() && copy_path(in_dir(dir, entry), rec->copy) == copy;
    });
    return found > 0 ? Seen::yes : found == 0 ? Seen::no : Seen::unknown;
}

// For the file at path, open as fd with fstat st, that carries no record: a
// copy that its marker points at, of a file of its name that was being
// rewritten and has since been replaced (sed -i renames a new file over the
// old one, record and all). Refuses, unless the user chose: "anew" removes
// the copy, "finish" makes the file that copy's converted content. records:
// the file's file system keeps them, and with them a choice.
Recovery follow_marker(const std::string& path, int fd, const struct stat& st, int write_err,
                       const std::string& marked, Choice choice, bool records, off_t& converted) {
    // The content of a rewrite that waited in its file's own record: a
    // file put in that one's place may lack what only that record held.
    dev_t dev = 0;
    ino_t ino = 0;
    if (journal_marked(marked, dev, ino)) {
        if ((st.st_dev == dev && st.st_ino == ino) || choice == Choice::anew) {
            if (write_err != 0 && choice == Choice::anew) return failed(path, write_err);
            if (write_err == 0) clear_marker(path, marked);
            return Recovery::none;
        }
        WayOut w;
        w.attributes = records;
        w.anew_does = "keeps what it holds";
        return refuse(path,
                      "another file was put in its place since a conversion of the file of its "
                      "name was interrupted, which kept that file's converted end in that file's "
                      "own record: this one may lack it",
                      w);
    }
    Leftover l;
    const Taken taken = take_named(l, path, marked, st, true);
    bool blank = true;
    const std::optional<Rewrite> sealed = taken == Taken::yes ? read_seal(l, &blank) : std::nullopt;
    // A rewrite in place keeps no converted content in its journal: only
    // whether this file holds its old content can be told.
    const bool rolling = sealed && sealed->rolling;
    bool whole = rolling;
    const Content content{.copy = l.fd.get(),
                          .bytes = {},
                          .map = {},
                          .from = sealed ? sealed->from : 0,
                          .map_at = seal_block + (sealed ? sealed->old_size : 0)};
    if (sealed && !rolling) {
        if (int err = check_content(content, *sealed, whole); err != 0) return failed(l.path, err);
    }
    if (taken == Taken::yes && !sealed && !blank) {
        if (write_err != 0) return failed(path, write_err);
        if (choice == Choice::anew) {
            clear_marker(path, marked);
            return Recovery::none;
        }
        WayOut w;
        w.finishable = false;
        w.attributes = records;
        w.anew_does = "keeps what it holds, and leaves that copy";
        return refuse(path,
                      "another file was put in its place since a conversion of the file of its "
                      "name was interrupted, and " +
                          unreadable_seal(l),
                      w);
    }
    // Gone, not a copy of ours, this file's own whose record went as it
    // finished, or one never sealed whole, whose run never touched its file:
    // nothing is lost. (A copy finished under another name beside this one
    // is kept while this one's mark stands: see marked_beside.)
    if (taken != Taken::yes || !whole || same_file(sealed->id, file_id(fd, st))) {
        // Its own, left by a run stopped as it finished, stays for another
        // name's mark as it would have.
        const bool kept = whole && marked_beside(path, l.path);
        if (write_err == 0 && taken == Taken::yes && !kept && !discard(l)) return Recovery::failed;
        if (write_err == 0) clear_marker(path, marked);
        return Recovery::none;
    }
    const Rewrite& rw = *sealed;
    if (write_err != 0) return failed(path, write_err);
    // Another name may still need the copy: one in another directory, where
    // the marker came with its directory (cp -r, tar) or the file had other
    // links; one beside it, where the file was moved aside (mv f f.old, an
    // editor's backup f~) and this one may be made from it.
    const Seen here = in_sealed_dir(path, st, rw);
    // Records name the copy where it was made, as the marker does.
    const Seen moved = here == Seen::yes ? sealed_file_beside(path, st, rw, marked) : Seen::unknown;
    // Whether no other name can still need the copy: the file had one, and
    // it is not beside this one under another. A name elsewhere that a link
    // or a move made after the interruption is not seen. A copy that came
    // with its directory, no longer where its marker points, is also named
    // by any marker beside that names where it was.
    const bool only_name =
        rw.links == 1 && moved == Seen::no && (l.path == marked || !marked_beside(path, marked));
    // Its old content byte for byte, a backup renamed over it: converted
    // as it stands, which is all the copy could give it.
    if (choice == Choice::none && rolling) {
        Rollback b;
        bool in_journal = false;
        if (int err = roll_back_in(fd, st, rw, l.fd.get(), false, b, in_journal); err != 0)
            return failed(in_journal ? l.path : path, err);
        if (b.seen == Rolled::old || b.seen == Rolled::untouched) choice = Choice::anew;
    } else if (choice == Choice::none && st.st_size == rw.old_size) {
        Blocks b;
        bool prefix_old = false;
        int err = same_start(fd, content, rw.from, prefix_old);
        if (err == 0 && prefix_old) err = compare_blocks(fd, content, rw, rw.old_size, b);
        if (err != 0) return failed(path, err);
        if (decide_replaced(evidence_of(rw, st.st_size, false, b), prefix_old) == Verdict::anew)
            choice = Choice::anew;
    }
    if (choice == Choice::anew) {
        if (only_name && !discard(l)) return Recovery::failed;
        clear_marker(path, marked);
        return Recovery::none;
    }
    // Its bits would need a comparison that this file, never sealed, cannot
    // give; and the copy's content goes only to a file of its owner's, never
    // to one that another user put in its place.
    const bool finishable = !rolling && (st.st_mode & (S_ISUID | S_ISGID)) == 0 &&
                            st.st_uid == rw.owner && readers_within(fd, st, rw);
    if (choice == Choice::finish && finishable) {
        // Done again whole if stopped: the choice, the copy and the marker
        // stay until it is.
        HoldInterrupts hold;
        int err = truncate_file(fd, rw.length);
        if (err == 0 && copy_range(l.fd.get(), seal_block, fd, 0, rw.length, err) == Side::none)
            err = flush_to_disk(fd);
        if (err != 0) return failed(path, err);
        if (only_name && !discard(l)) return Recovery::failed;
        clear_marker(path, marked);
        converted = rw.length;
        return Recovery::finished;
    }
    WayOut w;
    w.finishable = finishable;
    w.attributes = records;
    // A copy that another name may still need is left to it either way.
    const std::string left = ", and leaves that copy to the file's other names, if any remain";
    w.finish_does = "makes it that copy's " + std::to_string(rw.length) + " bytes, dropping the " +
                    std::to_string(st.st_size) + " it holds now" + (only_name ? "" : left);
    w.anew_does = "keeps what it holds" + (!records    ? std::string(", and leaves that copy")
                                           : only_name ? ", and removes that copy"
                                                       : left);
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(rw.mode));
    const std::string others =
        st.st_uid != rw.owner ? "; being the content of another user's file (uid " +
                                    std::to_string(rw.owner) + "), it goes to none of this one's"
        : !readers_within(fd, st, rw)
            ? "; as users who could not read that file (mode " + std::string(mode) +
                  ") may read this one, by its mode or an access control list, it goes to this "
                  "one only once they cannot"
            : "";
    if (rolling)
        return refuse(path,
                      "another file was put in its place since a conversion of the file of its "
                      "name was interrupted, which was rewriting that file in place: this one "
                      "may lack what that file held",
                      w);
    return refuse(path,
                  "another file was put in its place since a conversion of the file of its name "
                  "was interrupted, and that file's converted copy " +
                      quote(l.path) +
                      " holds its whole converted content, which this one may lack" + others,
                  w);
}

} // namespace

OwnRecord::~OwnRecord() {
    if (fd_ >= 0) (void)remove_record(fd_);
}

bool seal(const TempFile& copy, const Rewrite& rw) {
    const std::string b = encode_seal(rw);
    int err = write_all(copy.fd(), b.data(), b.size(), 0);
    if (err == 0) err = flush_in_order(copy.fd());
    if (err != 0) {
        report(copy.path(), err);
        return false;
    }
    // A new file's name is only sure to survive a power cut once its
    // directory is flushed too. File systems that cannot flush a directory
    // say EINVAL; on them a flushed file keeps its name by itself.
    err = flush_in_order(copy.dir());
    if (err != 0 && err != EINVAL) {
        report(copy.path(), err); // the copy is removed as the run ends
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
    const Content content{.copy = ref, .bytes = {}, .map = {}, .from = 0, .map_at = 0};
    return same ? same_start(fd, content, length, same) : 0;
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
    // Without records no rewrite here is ever half done, the file being
    // replaced whole, and no marker made: one beside the file came with its
    // directory from a file system that keeps them, and its copy may hold
    // what the file lacks.
    if (!records) {
        const std::string marked = marked_copy(path);
        return marked.empty()
                   ? Recovery::none
                   : follow_marker(path, fd, st, write_err, marked, Choice::none, false, converted);
    }
    if (err != 0) return failed(path, err);
    // No record: a copy may still be marked for a file that this one replaced.
    const std::string marked = value.empty() ? marked_copy(path) : std::string();
    if (value.empty() && marked.empty()) return Recovery::none;
    std::string chosen;
    if ((err = read_resolve(fd, chosen)) != 0) return failed(path, err);
    const Choice choice = choice_of(chosen);
    if (choice == Choice::unknown)
        return refuse(path,
                      "its attribute " + std::string(resolve_attribute()) + " holds " +
                          quote(chosen) + ", which is neither \"finish\" nor \"anew\"",
                      {});
    const Recovery r = value.empty()
                           ? follow_marker(path, fd, st, write_err, marked, choice, true, converted)
                           : follow_record(path, fd, st, write_err, value, choice, converted);
    // The choice is carried out, or there was none.
    if (r != Recovery::failed && choice != Choice::none && write_err == 0 &&
        (err = remove_resolve(fd)) != 0)
        return failed(path, err);
    return r;
}

} // namespace lintrim
