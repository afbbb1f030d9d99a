#include "recover.hpp"

#include "checksum.hpp"
#include "platform.hpp"
#include "signals.hpp"
#include "trim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace lintrim {

FileId file_id(int fd, const struct stat& st) {
    return {st.st_dev, st.st_ino, birth_time(fd, st)};
}

namespace {

// The seal and the record are little-endian 64-bit words: a magic number, the
// Rewrite's fields, and last a check of all that comes before it, so that a
// torn or foreign one is never taken for ours. The record has the copy's path
// before its check.
constexpr std::uint64_t seal_magic = 0x32'6c'61'65'73'74'6c'6eULL;     // "nltseal2"
constexpr std::uint64_t old_seal_magic = 0x31'6c'61'65'73'74'6c'6eULL; // "nltseal1"
constexpr std::uint64_t record_magic = 0x31'64'72'6f'63'65'72'6eULL;   // "nrecord1"
constexpr std::size_t rewrite_words = 10;
constexpr off_t seal_size = (rewrite_words + 1) * 8;
// Version 1 seals, written before files carried records, are still read, so
// that a rewrite interrupted then is finished now.
constexpr off_t old_seal_size = off_t{9} * 8;

// Bits of the flags word.
constexpr std::uint64_t flag_recorded = 1;
constexpr std::uint64_t flag_lf_added = 2;
constexpr int crs_shift = 2; // two bits: the CRs a last line without LF lost
constexpr std::uint64_t flag_set_uid = 16;
constexpr std::uint64_t flag_set_gid = 32;
constexpr std::uint64_t flag_cut = 256; // the record's stage

// FNV-1a: enough to catch a torn or foreign record, not meant against forgery
// (the copy is the user's own, mode 0600).
std::uint64_t check(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

void put(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t get(std::string_view in, std::size_t word) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::uint64_t{static_cast<unsigned char>(in[word * 8 + i])} << (8 * i);
    return v;
}

std::string encode(std::uint64_t magic, const Rewrite& rw, std::uint64_t flags,
                   std::string_view tail) {
    flags |= (rw.recorded ? flag_recorded : 0) | (rw.lf_added ? flag_lf_added : 0) |
             std::uint64_t{rw.crs_dropped_at_end} << crs_shift |
             ((rw.set_id & S_ISUID) != 0 ? flag_set_uid : 0) |
             ((rw.set_id & S_ISGID) != 0 ? flag_set_gid : 0);
    const std::uint64_t words[rewrite_words] = {
        magic,
        static_cast<std::uint64_t>(rw.id.dev),
        static_cast<std::uint64_t>(rw.id.ino),
        static_cast<std::uint64_t>(rw.id.born ? rw.id.born->tv_sec : 0),
        static_cast<std::uint64_t>(rw.id.born ? rw.id.born->tv_nsec : 0),
        static_cast<std::uint64_t>(rw.old_size),
        static_cast<std::uint64_t>(rw.from),
        static_cast<std::uint64_t>(rw.length),
        rw.sum,
        flags,
    };
    std::string out;
    for (std::uint64_t w : words)
        put(out, w);
    out.append(tail);
    put(out, check(out));
    return out;
}

// The file's identity and the sizes, in words 1 to 7 of either seal version.
Rewrite decode_sizes(std::string_view b) {
    Rewrite rw;
    rw.id = {static_cast<dev_t>(get(b, 1)), static_cast<ino_t>(get(b, 2)), std::nullopt};
    if (get(b, 3) != 0)
        rw.id.born = timespec{static_cast<time_t>(get(b, 3)), static_cast<long>(get(b, 4))};
    rw.old_size = static_cast<off_t>(get(b, 5));
    rw.from = static_cast<off_t>(get(b, 6));
    rw.length = static_cast<off_t>(get(b, 7));
    return rw;
}

// The rewrite that bytes encode after magic, if they are whole and make sense;
// flags gets the flags word.
std::optional<Rewrite> decode(std::string_view b, std::uint64_t magic, std::uint64_t& flags) {
    if (b.size() < seal_size || b.size() % 8 != 0 || get(b, 0) != magic ||
        check(b.substr(0, b.size() - 8)) != get(b, b.size() / 8 - 1))
        return std::nullopt;
    flags = get(b, 9);
    Rewrite rw = decode_sizes(b);
    rw.sum = get(b, 8);
    rw.recorded = (flags & flag_recorded) != 0;
    rw.lf_added = (flags & flag_lf_added) != 0;
    rw.crs_dropped_at_end = static_cast<unsigned>(flags >> crs_shift & 3);
    rw.set_id =
        ((flags & flag_set_uid) != 0 ? S_ISUID : 0) | ((flags & flag_set_gid) != 0 ? S_ISGID : 0);
    if (rw.from < 0 || rw.from >= rw.length || rw.length > rw.old_size) return std::nullopt;
    return rw;
}

std::string encode_record(const Rewrite& rw, const std::string& copy, bool cut) {
    std::string path = copy;
    path.resize((path.size() + 7) / 8 * 8, '\0'); // whole words
    return encode(record_magic, rw, cut ? flag_cut : 0, path);
}

struct Record {
    Rewrite rw;
    std::string copy; // the copy's absolute path
    bool cut = false;
};

std::optional<Record> decode_record(std::string_view value) {
    // The path sits between the words and the check, padded to whole words.
    std::uint64_t flags = 0;
    std::optional<Rewrite> rw = decode(value, record_magic, flags);
    if (!rw) return std::nullopt;
    std::string copy(value.substr(rewrite_words * 8, value.size() - seal_size));
    copy.erase(copy.find_last_not_of('\0') + 1);
    if (copy.empty() || copy.front() != '/' || copy.find('\0') != std::string::npos)
        return std::nullopt;
    return Record{*rw, copy, (flags & flag_cut) != 0};
}

// A sealed copy's rewrite; summed is false for a version 1 seal, which had no
// checksum since its copy was flushed before it was sealed.
struct Sealed {
    Rewrite rw;
    bool summed = true;
};

// The seal at the end of the copy open as fd, if it has a whole one that fits
// the copy's size.
std::optional<Sealed> read_seal(int fd, off_t size) {
    std::string b(seal_size, '\0');
    std::uint64_t flags = 0;
    if (size >= seal_size && read_some(fd, b.data(), b.size(), size - seal_size) == seal_size)
        if (auto rw = decode(b, seal_magic, flags); rw && rw->length + seal_size == size)
            return Sealed{*rw, true};
    b.resize(old_seal_size);
    if (size < old_seal_size ||
        read_some(fd, b.data(), b.size(), size - old_seal_size) != old_seal_size ||
        get(b, 0) != old_seal_magic || check(b.substr(0, 64)) != get(b, 8))
        return std::nullopt;
    Rewrite rw = decode_sizes(b);
    if (rw.from < 0 || rw.from > rw.length || rw.length + old_seal_size != size)
        return std::nullopt;
    return Sealed{rw, false};
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Same inode, and the same birth time wherever both are known.
bool same_inode(const FileId& a, const FileId& b) {
    return a.ino == b.ino && (!a.born || !b.born || same_time(*a.born, *b.born));
}

bool same_file(const FileId& a, const FileId& b) {
    return a.dev == b.dev && same_inode(a, b);
}

// Whether a seal is the one made with a record.
bool same_rewrite(const Rewrite& a, const Rewrite& b) {
    return same_file(a.id, b.id) && a.old_size == b.old_size && a.from == b.from &&
           a.length == b.length && a.sum == b.sum;
}

// Flushes the directory that holds path; returns 0 or the errno. File systems
// that cannot flush a directory say EINVAL; on them a flushed file keeps its
// name by itself.
int flush_entry(const std::string& path, bool in_order) {
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return errno;
    int err = in_order ? flush_in_order(d.get()) : flush_to_disk(d.get());
    return err == EINVAL ? 0 : err;
}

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

// The checksum of the file's bytes in [from, to), and in lfs, if given, the
// count of LFs among them; returns 0 or the errno.
int sum_range(int fd, off_t from, off_t to, std::uint64_t& sum, std::uint64_t* lfs = nullptr) {
    Buffer buf(io_block_size);
    Checksum c;
    for (off_t off = from; off < to;) {
        auto n = static_cast<std::size_t>(std::min<off_t>(to - off, io_block_size));
        if (int err = read_exact(fd, buf.data(), n, off); err != 0) return err;
        c.update({buf.data(), n});
        if (lfs != nullptr)
            *lfs += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, LF));
        off += static_cast<off_t>(n);
    }
    sum = c.digest();
    return 0;
}

// The file's old content from rw.from on, rebuilt byte by byte from the copy:
// right only when every LF of the changed part but an added last one had a CR
// before it, and the added one stands for the CRs that its line lost.
class OldContent {
  public:
    OldContent(int copy, const Rewrite& rw) : copy_(copy), rw_(rw), at_(rw.from) {}

    // Fills n bytes; returns 0, EIO if the old content ends first, or the errno
    // of a failed read.
    int fill(char* out, std::size_t n) {
        for (; n > 0; --n) {
            if (owed_lf_) {
                owed_lf_ = false;
                *out++ = LF;
                continue;
            }
            if (owed_crs_ > 0) {
                --owed_crs_;
                *out++ = CR;
                continue;
            }
            if (at_ >= rw_.length) return EIO;
            if (at_ >= start_ + static_cast<off_t>(size_)) {
                ssize_t r = read_some(copy_, buf_.data(), io_block_size, at_);
                if (r <= 0) return r < 0 ? errno : EIO;
                start_ = at_;
                size_ = static_cast<std::size_t>(r);
            }
            char c = buf_.data()[at_++ - start_];
            if (c == LF && rw_.lf_added && at_ == rw_.length) {
                owed_crs_ = rw_.crs_dropped_at_end;
                ++n;
            } else if (c == LF) {
                *out++ = CR;
                owed_lf_ = true;
            } else {
                *out++ = c;
            }
        }
        return 0;
    }

  private:
    int copy_;
    const Rewrite& rw_;
    off_t at_; // the next byte of the copy
    Buffer buf_{io_block_size};
    off_t start_ = 0; // where buf_'s bytes come from in the copy
    std::size_t size_ = 0;
    bool owed_lf_ = false;  // the LF after a rebuilt CR
    unsigned owed_crs_ = 0; // the CRs a last line without LF had
};

// What the 512-byte blocks of the file from rw.from to end hold.
struct Blocks {
    bool known = true;   // each is the new content, the old one, or new then old
    bool all_old = true; // each is the old one
};

// Compares the file with the copy and with the old content rebuilt from it,
// block by block up to end (the old size when the file is not cut yet, where
// the blocks past the new length must be the old ones); returns 0 or the errno.
int compare_blocks(int file, int copy, const Rewrite& rw, off_t end, Blocks& b) {
    constexpr off_t block = 512;
    OldContent old(copy, rw);
    Buffer f(io_block_size);
    Buffer now(io_block_size);
    Buffer was(io_block_size);
    for (off_t x = rw.from; x < end;) {
        const off_t y = std::min(end, x - x % block + static_cast<off_t>(io_block_size));
        const auto n = static_cast<std::size_t>(y - x);
        const auto fresh = static_cast<std::size_t>(std::clamp<off_t>(rw.length - x, 0, y - x));
        int err = read_exact(file, f.data(), n, x);
        if (err == 0) err = read_exact(copy, now.data(), fresh, x);
        if (err == 0) err = old.fill(was.data(), n);
        if (err != 0) return err;
        // Past the new length, what the rewrite left is the old content.
        std::memcpy(now.data() + fresh, was.data() + fresh, n - fresh);
        for (off_t u = x; u < y;) {
            const off_t v = std::min(y, u - u % block + block);
            const char* at = f.data() + (u - x);
            const char* end_at = f.data() + (v - x);
            // The copy runs front to back, so a block can also be new up to
            // where it was stopped, and old from there.
            const char* new_to = std::mismatch(at, end_at, now.data() + (u - x)).first;
            const auto old_from =
                std::mismatch(std::reverse_iterator(end_at), std::reverse_iterator(at),
                              std::reverse_iterator(was.data() + (v - x)))
                    .first.base();
            b.known = b.known && new_to >= old_from;
            b.all_old = b.all_old && old_from == at;
            u = v;
        }
        x = y;
    }
    return 0;
}

// A file in TMPDIR that may be a copy left by an interrupted run.
struct Leftover {
    std::string path;
    Fd fd;
    struct stat st {};
};

// Opens and locks the leftover at path if it is exactly what lintrim makes: a
// regular file of this user, mode 0600, with one link, and not the file
// itself. Returns 0 with l.fd invalid if it is not, or is gone; otherwise 0 or
// the errno of a failure.
int take(Leftover& l, const struct stat& file) {
    struct stat named {};
    if (::lstat(l.path.c_str(), &named) != 0) return errno == ENOENT ? 0 : errno;
    auto ours = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
               st.st_nlink == 1 && (st.st_dev != file.st_dev || st.st_ino != file.st_ino);
    };
    if (!ours(named)) return 0;
    Fd fd(::open(l.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? 0 : errno;
    // A live run holds its lock until its file is gone: wait for it.
    for (;;) {
        int err = lock_byte(fd.get(), 0, true);
        if (err == 0) break;
        if (err != EINTR || interrupted() != 0) return err;
    }
    if (::fstat(fd.get(), &l.st) != 0) return errno;
    if (l.st.st_dev != named.st_dev || l.st.st_ino != named.st_ino || !ours(l.st)) return 0;
    l.fd = std::move(fd);
    return 0;
}

// Removes the leftover; reports and returns false on failure.
bool discard(const Leftover& l) {
    if (::unlink(l.path.c_str()) == 0 || errno == ENOENT) return true;
    report(l.path, errno);
    return false;
}

// The names in dir that a copy for the file would have, or nullopt after
// reporting a failure to read dir. A missing dir holds none.
std::optional<std::vector<std::string>> candidates(const std::string& dir, ino_t ino) {
    std::vector<std::string> names;
    struct Close {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Close> d(::opendir(dir.c_str()));
    if (!d) {
        if (errno == ENOENT) return names;
        report(dir, errno);
        return std::nullopt;
    }
    const std::string prefix = "lintrim." + std::to_string(ino) + ".";
    std::string base = dir;
    if (base.back() != '/') base.push_back('/');
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) break;
        std::string_view name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix))
            names.push_back(base + std::string(name));
    }
    if (errno != 0) {
        report(dir, errno);
        return std::nullopt;
    }
    return names;
}

Recovery refuse(const std::string& path, const std::string& why) {
    report(path, "may be half converted: " + why + "; left as it is");
    return Recovery::failed;
}

Recovery changed(const std::string& path, const Leftover& l) {
    return refuse(path, "changed since a conversion of it was interrupted, and its converted "
                        "copy is kept in " +
                            l.path);
}

// Rule 6c, and 8 without the checks of a record: makes sure the file's blocks
// are what the interruption could have left, then finishes the rewrite from
// the copy l and removes it. The file has size `size`; `cut` says whether it
// is cut already, or is unknown when the record's stage says so but the file
// is as long as before: cut with bytes appended since, or a cut that a power
// cut lost, which only the blocks can tell apart.
Recovery finish(const std::string& path, int fd, off_t size, Leftover& l, const Rewrite& rw,
                std::optional<bool> cut, bool rebuilt) {
    Blocks b;
    bool is_cut = cut.value_or(false);
    if (rebuilt) {
        int err = compare_blocks(fd, l.fd.get(), rw, is_cut ? rw.length : rw.old_size, b);
        if (err == 0 && !cut.has_value() && !b.known) {
            b = {};
            is_cut = true;
            err = compare_blocks(fd, l.fd.get(), rw, rw.length, b);
        }
        if (err != 0) {
            report(path, err);
            return Recovery::failed;
        }
    } else if (!cut.has_value()) {
        return refuse(path,
                      "it may have been cut or not, and its converted copy is kept in " + l.path);
    } else {
        b.all_old = false; // unknown
    }
    if (!b.known) return changed(path, l);
    if (!is_cut && size > rw.old_size) {
        // Grown before it was cut: only an untouched file is safe to convert anew.
        if (!b.all_old) return changed(path, l);
        if (rw.recorded) {
            if (int err = remove_record(fd); err != 0) {
                report(path, err);
                return Recovery::failed;
            }
        }
        return discard(l) ? Recovery::finished : Recovery::failed;
    }
    HoldInterrupts hold;
    int err = 0;
    if (Side failed = put_in_place(path, fd, l.fd.get(), l.path, rw, !is_cut, err);
        failed != Side::none) {
        report(failed == Side::source ? l.path : path, err);
        return Recovery::failed;
    }
    if (!discard(l)) return Recovery::failed;
    report(path, "finished an interrupted conversion");
    return Recovery::finished;
}

// Whether every LF of the copy's changed part, but an added last one, was CR LF
// before; lfs counts them.
bool every_line_was_crlf(const Rewrite& rw, std::uint64_t lfs) {
    const off_t crlfs = rw.old_size - rw.length + (rw.lf_added ? 1 : 0) - rw.crs_dropped_at_end;
    return static_cast<off_t>(lfs) - (rw.lf_added ? 1 : 0) == crlfs;
}

// Rule 6, for a file that carries the record `value`.
Recovery follow_record(const std::string& path, int fd, const struct stat& st, int write_err,
                       const std::string& value) {
    std::optional<Record> rec = decode_record(value);
    if (!rec) return refuse(path, "it carries a rewrite record that cannot be read");
    const Rewrite& rw = rec->rw;
    // A file shorter than before is cut. One as long as before is not when
    // the stage says so, since the stage changes only after the cut; when the
    // stage says cut, a power cut may still have lost the cut itself.
    std::optional<bool> cut;
    if (st.st_size < rw.old_size || rw.length == rw.old_size)
        cut = true;
    else if (!rec->cut)
        cut = false;
    Leftover l;
    l.path = rec->copy;
    if (int err = take(l, st); err != 0) {
        if (interrupted() == 0) report(l.path, err);
        return Recovery::failed;
    }
    std::optional<Sealed> sealed;
    if (l.fd.valid()) sealed = read_seal(l.fd.get(), l.st.st_size);
    const bool own = same_inode(rw.id, file_id(fd, st));

    // a. Finished already: the record outlived the rewrite.
    if (cut == true && st.st_size >= rw.length) {
        std::uint64_t sum = 0;
        if (int err = sum_range(fd, rw.from, rw.length, sum); err != 0) {
            report(path, err);
            return Recovery::failed;
        }
        if (sum == rw.sum) {
            if (write_err != 0) return Recovery::none; // the next run that may write clears it
            if (int err = remove_record(fd); err != 0) {
                report(path, err);
                return Recovery::failed;
            }
            // The copy may be another file's, when the record came with a copy of it.
            if (own && sealed && same_rewrite(sealed->rw, rw) && !discard(l))
                return Recovery::failed;
            return Recovery::finished;
        }
    }

    // b. Only the file's own copy, whole, may finish it.
    if (!own)
        return refuse(path, "it carries the rewrite record of another file, naming " + l.path);
    if (!l.fd.valid()) {
        struct stat any {};
        return refuse(path, "its converted copy " + l.path +
                                (::lstat(l.path.c_str(), &any) != 0
                                     ? " is gone"
                                     : " is not a private file of this user's"));
    }
    std::uint64_t sum = 0;
    std::uint64_t lfs = 0;
    if (sealed && same_rewrite(sealed->rw, rw)) {
        if (int err = sum_range(l.fd.get(), rw.from, rw.length, sum, &lfs); err != 0) {
            report(l.path, err);
            return Recovery::failed;
        }
    }
    if (!sealed || !same_rewrite(sealed->rw, rw) || sum != rw.sum)
        return refuse(path, "its converted copy " + l.path + " is not the one made for it");
    if (write_err != 0) {
        report(path, write_err);
        return Recovery::failed;
    }

    // c. The copy is whole: finish from it.
    if (st.st_size < rw.length) return changed(path, l);
    return finish(path, fd, st.st_size, l, rw, cut, every_line_was_crlf(rw, lfs));
}

// Rules 7 and 8: what the copies in TMPDIR named for the file's inode say.
Recovery look_in_tmpdir(const std::string& path, int fd, struct stat st, int write_err,
                        bool records) {
    auto names = candidates(temp_dir(), st.st_ino);
    if (!names) return Recovery::failed;
    std::optional<FileId> id; // only needed once a sealed copy turns up
    Recovery result = Recovery::none;
    for (std::string& name : *names) {
        Leftover l;
        l.path = std::move(name);
        if (int err = take(l, st); err != 0) {
            if (interrupted() == 0) report(l.path, err);
            return Recovery::failed;
        }
        if (!l.fd.valid()) continue;
        std::optional<Sealed> s = read_seal(l.fd.get(), l.st.st_size);
        if (!s) {
            // Its run stopped before sealing it, so it never touched the file.
            if (!discard(l)) return Recovery::failed;
            continue;
        }
        if (!id) id = file_id(fd, st);
        const Rewrite& rw = s->rw;
        if (!same_file(rw.id, *id)) {
            // After a reboot the same file can come back with another device
            // number; trusting the inode and birth time alone could instead
            // take a snapshot's copy of the file for the file itself.
            if (!rw.recorded && rw.id.born && id->born && same_inode(rw.id, *id))
                return refuse(path, "its converted copy " + l.path +
                                        " was made when the file had another device number");
            continue;
        }
        if (rw.recorded) {
            // Its record is gone: it was never used, or the file was finished.
            if (!records)
                return refuse(path, "its converted copy " + l.path +
                                        " was made with a record the file no longer carries");
            if (!discard(l)) return Recovery::failed;
            continue;
        }
        // Part-way through, the file has its old size; once cut, the new one.
        // Any other size means someone changed it since: it is not ours to judge.
        if (st.st_size != rw.old_size && st.st_size != rw.length) return changed(path, l);
        std::uint64_t sum = 0;
        std::uint64_t lfs = 0;
        if (s->summed) {
            if (int err = sum_range(l.fd.get(), rw.from, rw.length, sum, &lfs); err != 0) {
                report(l.path, err);
                return Recovery::failed;
            }
            // Torn by a power cut before its run touched the file.
            if (sum != rw.sum) {
                if (!discard(l)) return Recovery::failed;
                continue;
            }
        }
        if (write_err != 0) {
            report(path, write_err);
            return Recovery::failed;
        }
        Recovery r = finish(path, fd, st.st_size, l, rw, st.st_size == rw.length,
                            s->summed && every_line_was_crlf(rw, lfs));
        if (r == Recovery::failed) return r;
        result = Recovery::finished;
        if (::fstat(fd, &st) != 0) {
            report(path, errno);
            return Recovery::failed;
        }
    }
    return result;
}

} // namespace

bool seal(TempFile& copy, const Rewrite& rw, bool same_device) {
    const std::string b = encode(seal_magic, rw, 0, {});
    int err = write_all(copy.fd(), b.data(), b.size(), rw.length);
    if (err == 0) err = flush_in_order(copy.fd());
    // A new file's name is only sure to survive a power cut once its directory
    // is flushed too; on another device than the file, flushed for good.
    if (err == 0) err = flush_entry(copy.path(), same_device);
    if (err != 0) report(copy.path(), err);
    return err == 0;
}

bool record(const std::string& path, int fd, const Rewrite& rw, const std::string& copy) {
    int err = write_record(fd, encode_record(rw, copy, false));
    if (err == 0) err = flush_in_order(fd);
    if (err != 0) {
        (void)remove_record(fd); // the file is untouched: nothing to record
        report(path, err);
    }
    return err == 0;
}

Side put_in_place(const std::string& path, int fd, int copy, const std::string& copy_path,
                  const Rewrite& rw, bool cut, int& err) {
    err = 0;
    if (cut) {
        if ((err = truncate_file(fd, rw.length)) != 0) return Side::target;
        if (rw.recorded && (err = write_record(fd, encode_record(rw, copy_path, true))) != 0)
            return Side::target;
    }
    if (Side failed = copy_range(copy, rw.from, fd, rw.from, rw.length - rw.from, err);
        failed != Side::none)
        return failed;
    restore_set_id(path, fd, rw.set_id);
    if ((err = flush_to_disk(fd)) != 0) return Side::target;
    if (rw.recorded && (err = remove_record(fd)) != 0) return Side::target;
    return Side::none;
}

void restore_set_id(const std::string& path, int fd, mode_t set_id) {
    if (set_id == 0) return;
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && (st.st_mode & set_id) == set_id) return;
    if (err == 0 && ::fchmod(fd, (st.st_mode & 07777) | set_id) != 0) err = errno;
    // A user outside the file's group may not set its set-group-ID bit, and
    // chmod drops it without a word.
    if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
    if (err == 0 && (st.st_mode & set_id) != set_id) err = EPERM;
    if (err != 0)
        report(path, std::string("writing it cleared its set-user-ID or set-group-ID bit, which "
                                 "could not be set again: ") +
                         std::strerror(err));
}

Recovery finish_interrupted(const std::string& path, int fd, const struct stat& st, int write_err,
                            bool& records) {
    std::string value;
    int err = read_record(fd, value);
    records = err != ENOTSUP;
    if (err != 0 && err != ENOTSUP) {
        report(path, err);
        return Recovery::failed;
    }
    Recovery result = Recovery::none;
    struct stat now = st;
    if (!value.empty()) {
        result = follow_record(path, fd, st, write_err, value);
        if (result == Recovery::failed) return result;
        if (result == Recovery::finished && ::fstat(fd, &now) != 0) {
            report(path, errno);
            return Recovery::failed;
        }
    }
    Recovery found = look_in_tmpdir(path, fd, now, write_err, records);
    return found == Recovery::none ? result : found;
}

} // namespace lintrim
