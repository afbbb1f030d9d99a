#include "recover.hpp"

#include "platform.hpp"
#include "signals.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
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

// The seal is nine little-endian 64-bit words after the content: a magic
// number, the Seal's fields, and a check of the eight words before it, so that
// a seal torn by a power cut is never taken for a whole one.
constexpr std::uint64_t seal_magic = 0x31'6c'61'65'73'74'6c'6eULL; // "nltseal1"
constexpr std::size_t seal_words = 9;
constexpr off_t seal_size = seal_words * 8;
using SealBytes = std::array<unsigned char, seal_size>;

// FNV-1a: enough to catch a torn or foreign record, not meant against forgery
// (the file is the user's own, mode 0600).
std::uint64_t check(const unsigned char* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

SealBytes encode(const Seal& s) {
    const std::uint64_t words[seal_words - 1] = {
        seal_magic,
        static_cast<std::uint64_t>(s.id.dev),
        static_cast<std::uint64_t>(s.id.ino),
        static_cast<std::uint64_t>(s.id.born ? s.id.born->tv_sec : 0),
        static_cast<std::uint64_t>(s.id.born ? s.id.born->tv_nsec : 0),
        static_cast<std::uint64_t>(s.old_size),
        static_cast<std::uint64_t>(s.from),
        static_cast<std::uint64_t>(s.length),
    };
    SealBytes b{};
    for (std::size_t w = 0; w < seal_words; ++w) {
        std::uint64_t v = w + 1 < seal_words ? words[w] : check(b.data(), w * 8);
        for (std::size_t i = 0; i < 8; ++i)
            b[w * 8 + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    return b;
}

// The seal at the end of the temporary file open as fd, if it has a whole one
// that fits the file's size.
std::optional<Seal> read_seal(int fd, off_t size) {
    SealBytes b{};
    if (size < seal_size ||
        read_some(fd, reinterpret_cast<char*>(b.data()), b.size(), size - seal_size) != seal_size)
        return std::nullopt;
    std::uint64_t w[seal_words] = {};
    for (std::size_t i = 0; i < b.size(); ++i)
        w[i / 8] |= static_cast<std::uint64_t>(b[i]) << (8 * (i % 8));
    Seal s{{static_cast<dev_t>(w[1]), static_cast<ino_t>(w[2]), std::nullopt},
           static_cast<off_t>(w[5]),
           static_cast<off_t>(w[6]),
           static_cast<off_t>(w[7])};
    if (w[0] != seal_magic || w[8] != check(b.data(), 64) || s.from < 0 || s.from > s.length ||
        s.length + seal_size != size)
        return std::nullopt;
    if (w[3] != 0) s.id.born = timespec{static_cast<time_t>(w[3]), static_cast<long>(w[4])};
    return s;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Same device and inode, and the same birth time wherever both are known.
bool same_file(const FileId& a, const FileId& b) {
    return a.dev == b.dev && a.ino == b.ino && (!a.born || !b.born || same_time(*a.born, *b.born));
}

// Puts the directory entry of the file at path on disk; returns 0 or the errno
// of the failure. File systems that cannot flush a directory say EINVAL; on
// them a flushed file keeps its name by itself.
int flush_entry(const std::string& path) {
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return errno;
    int err = flush_to_disk(d.get());
    return err == EINVAL ? 0 : err;
}

// A file in TMPDIR that may be left by an interrupted run on the input.
struct Leftover {
    std::string path;
    Fd fd;
    struct stat st {};
};

// Opens and locks the leftover at path if it is one of ours: a regular file
// of this user, mode 0600, with one link, and not the input itself. Returns
// 0 with l.fd invalid if it is not, or is gone; otherwise 0 or the errno of
// a failure.
int take(Leftover& l, const struct stat& input) {
    struct stat named {};
    if (::lstat(l.path.c_str(), &named) != 0) return errno == ENOENT ? 0 : errno;
    auto ours = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
               st.st_nlink == 1 && (st.st_dev != input.st_dev || st.st_ino != input.st_ino);
    };
    if (!ours(named)) return 0;
    Fd fd(::open(l.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? 0 : errno;
    // A live run holds its lock until its file is gone: wait for it.
    for (;;) {
        int err = lock_file(fd.get());
        if (err == 0) break;
        if (err != EINTR || interrupted() != 0) return err;
    }
    if (::fstat(fd.get(), &l.st) != 0) return errno;
    if (l.st.st_dev != named.st_dev || l.st.st_ino != named.st_ino || !ours(l.st)) return 0;
    l.fd = std::move(fd);
    return 0;
}

// The names in dir that a temporary file for the input would have, or
// nullopt after reporting a failure to read dir. A missing dir holds none.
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

// Copies the sealed content over the input from the first changed byte on,
// cuts it to its converted length and flushes it; reports failures.
bool finish(const std::string& path, int input, Leftover& l, const Seal& s) {
    HoldInterrupts hold;
    int err = 0;
    Side failed = copy_range(l.fd.get(), s.from, input, s.from, s.length - s.from, err);
    if (failed == Side::none && (err = truncate_file(input, s.length)) == 0)
        err = flush_to_disk(input);
    if (failed != Side::none || err != 0) {
        report(failed == Side::source ? l.path : path, err);
        return false;
    }
    if (::unlink(l.path.c_str()) != 0 && errno != ENOENT) {
        report(l.path, errno);
        return false;
    }
    report(path, "finished an interrupted conversion");
    return true;
}

} // namespace

bool seal(TempFile& temp, const Seal& s) {
    const SealBytes b = encode(s);
    int err = write_all(temp.fd(), reinterpret_cast<const char*>(b.data()), b.size(), s.length);
    // A new file's name is only sure to survive a power cut once its directory
    // is flushed too.
    if (err == 0) err = flush_to_disk(temp.fd());
    if (err == 0) err = flush_entry(temp.path());
    if (err != 0) report(temp.path(), err);
    return err == 0;
}

Recovery finish_interrupted(const std::string& path, int input, const struct stat& st,
                            int write_err) {
    auto names = candidates(temp_dir(), st.st_ino);
    if (!names) return Recovery::failed;
    std::optional<FileId> id; // only needed once a sealed leftover turns up
    Recovery result = Recovery::none;
    for (std::string& name : *names) {
        Leftover l;
        l.path = std::move(name);
        if (int err = take(l, st); err != 0) {
            if (interrupted() == 0) report(l.path, err);
            return Recovery::failed;
        }
        if (!l.fd.valid()) continue;
        std::optional<Seal> s = read_seal(l.fd.get(), l.st.st_size);
        if (!s) {
            // Its run stopped before sealing it, so it never touched the input.
            if (::unlink(l.path.c_str()) != 0 && errno != ENOENT) {
                report(l.path, errno);
                return Recovery::failed;
            }
            continue;
        }
        if (!id) id = file_id(input, st);
        if (!same_file(s->id, *id)) {
            // After a reboot the same file can come back with another device
            // number; trusting the inode and birth time alone could instead
            // take a snapshot's copy of the file for the file itself.
            if (s->id.ino == id->ino && s->id.born && id->born &&
                same_time(*s->id.born, *id->born)) {
                report(path, "may be half converted, with its converted copy in " + l.path +
                                 " (made when the file had another device number); left as it is");
                return Recovery::failed;
            }
            continue;
        }
        // Part-way through, the input has its old size; once cut, the new one.
        // Any other size means someone changed it since: it is not ours to judge.
        if (st.st_size != s->old_size && st.st_size != s->length) {
            report(path, "changed since a conversion of it was interrupted; left as it is, and "
                         "the converted copy kept in " +
                             l.path);
            return Recovery::failed;
        }
        if (write_err != 0) {
            report(path, write_err);
            return Recovery::failed;
        }
        if (!finish(path, input, l, *s)) return Recovery::failed;
        result = Recovery::finished;
    }
    return result;
}

} // namespace lintrim
