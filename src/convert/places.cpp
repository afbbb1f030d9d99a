#include "places.hpp"

#include "platform.hpp"
#include "quote.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace lintrim {

namespace {

// Whether base is a name that lintrim gives copies for the file of inode
// ino: ".lintrim.INODE.XXXXXX" beside it, "lintrim.VOLUME.INODE.XXXXXX" in
// TMPDIR.
bool named_for(std::string_view base, ino_t ino, bool any_inode = false) {
    const std::string i = std::to_string(ino);
    const auto is = [&i, any_inode](std::string_view rest) {
        if (any_inode) {
            const std::size_t dot = rest.find('.');
            return dot != std::string_view::npos && dot > 0 && rest.size() == dot + 7 &&
                   rest.substr(0, dot).find_first_not_of("0123456789") == std::string_view::npos;
        }
        return rest.size() == i.size() + 7 && rest.starts_with(i) && rest[i.size()] == '.';
    };
    if (base.starts_with(".lintrim.")) return is(base.substr(9));
    if (!base.starts_with("lintrim.")) return false;
    base.remove_prefix(8);
    const std::size_t dot = base.find('.');
    return dot != std::string_view::npos && dot > 0 &&
           base.substr(0, dot).find_first_not_of("0123456789abcdef") == std::string_view::npos &&
           is(base.substr(dot + 1));
}

// The volume's name for a copy's name: its UUID where it has one, else its
// device number.
std::string volume_name(const FileId& id) {
    std::string volume;
    if (id.volume) {
        for (unsigned char b : *id.volume) {
            volume.push_back("0123456789abcdef"[b >> 4]);
            volume.push_back("0123456789abcdef"[b & 15]);
        }
        return volume;
    }
    char dev[24];
    (void)std::snprintf(dev, sizeof dev, "d%llx", static_cast<unsigned long long>(id.dev));
    return dev;
}

} // namespace

std::vector<Place> copy_places(const std::string& path, int fd, const struct stat& st,
                               const FileId& id, std::string& passed_over, int& err) {
    std::vector<Place> places;
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != 0) {
        const Malloced real(::realpath(tmpdir, nullptr));
        Place p{.dir = Fd(real ? ::open(real.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1),
                .path = {},
                .name = {},
                .beside = false};
        struct stat d {};
        if (!p.dir.valid() || ::fstat(p.dir.get(), &d) != 0) {
            err = errno; // asked for, and not there: said, not passed over
            return {};
        }
        if (d.st_dev != st.st_dev) {
            // A copy elsewhere would not go where the file goes: a disk
            // attached elsewhere, a volume cloned, would part them.
            passed_over = "TMPDIR " + quote(tmpdir) + " is on another file system than the file";
        } else if (!lasts_as_long(real.get(), p.dir.get(), fd)) {
            passed_over = "TMPDIR " + quote(tmpdir) + " is emptied by the system";
        } else {
            p.path = real.get();
            p.name = "lintrim." + volume_name(id) + "." + std::to_string(id.ino);
            places.push_back(std::move(p));
        }
    }
    Place beside;
    std::string name;
    beside.dir = open_file_dir(path, st, beside.path, name);
    if (beside.dir.valid()) {
        beside.name = ".lintrim." + std::to_string(id.ino);
        beside.beside = true;
        places.push_back(std::move(beside));
    } else if (places.empty()) {
        err = errno;
    }
    return places;
}

Taken take(Leftover& l, const struct stat& file, bool any_inode) {
    const std::size_t slash = l.path.find_last_of('/');
    if (l.path.empty() || l.path.front() != '/' || slash == std::string::npos) return Taken::no;
    l.base = l.path.substr(slash + 1);
    if (!named_for(l.base, file.st_ino, any_inode)) return Taken::no;
    l.dir = open_dir_path(l.path.substr(0, std::max<std::size_t>(slash, 1)));
    if (!l.dir.valid()) return Taken::no;
    auto ours = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
               st.st_nlink == 1 && st.st_dev == file.st_dev && st.st_ino != file.st_ino;
    };
    Found found;
    if (found.look(l.dir.get(), l.base, false) != 0) return Taken::no;
    l.st = found.st();
    // Another file system's copy is never this file's, whatever it says.
    if (l.st.st_dev != file.st_dev) return Taken::no;
    // Only root, or the file's owner, could have made a copy that the file
    // needs (root, under sudo, say).
    if (S_ISREG(l.st.st_mode) && l.st.st_uid != ::geteuid())
        return l.st.st_uid == 0 || l.st.st_uid == file.st_uid ? Taken::theirs : Taken::no;
    // For writing where it can be: a journal goes on being written.
    if (!ours(l.st) || (found.open(O_RDWR, l.fd) != 0 && found.open(O_RDONLY, l.fd) != 0))
        return Taken::no;
    // A live run holds its copy's lock: not ours to judge, and never waited for.
    if (lock_byte(l.fd.get(), 0, false, false) != 0 || ::fstat(l.fd.get(), &l.st) != 0 ||
        !ours(l.st)) {
        l.fd = Fd();
        return Taken::no;
    }
    return Taken::yes;
}

Taken take_named(Leftover& l, const std::string& path, const std::string& named,
                 const struct stat& file, bool any_inode) {
    l.path = named;
    const Taken there = take(l, file, any_inode);
    if (there == Taken::yes) return there;
    Leftover b;
    b.path = copy_path(path, named.substr(named.find_last_of('/') + 1));
    if (b.path == named) return there;
    const Taken beside = take(b, file, true);
    if (beside == Taken::yes || (there == Taken::no && beside == Taken::theirs)) {
        b.other_inode = !named_for(b.base, file.st_ino);
        l = std::move(b);
        return beside;
    }
    return there;
}

std::string theirs(const Leftover& l) {
    return "its converted copy " + quote(l.path) + " is another user's (uid " +
           std::to_string(l.st.st_uid) + "): running lintrim on it as that user finishes it";
}

bool discard(const Leftover& l) {
    struct stat named {};
    if (::fstatat(l.dir.get(), l.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != l.st.st_dev || named.st_ino != l.st.st_ino)
        return true;
    if (::unlinkat(l.dir.get(), l.base.c_str(), 0) == 0 || errno == ENOENT) return true;
    report(l.path, errno);
    return false;
}

std::optional<Rewrite> read_seal(const Leftover& l, bool* blank) {
    std::string b(seal_size, '\0');
    const ssize_t n = read_some(l.fd.get(), b.data(), b.size(), 0);
    if (blank != nullptr) *blank = n >= 0 && b.find_first_not_of('\0') == std::string::npos;
    if (n != static_cast<ssize_t>(seal_size)) return std::nullopt;
    auto rw = decode_seal(b);
    // A journal of a rewrite in place has room for chunks, not for the file.
    if (!rw || (!rw->rolling &&
                l.st.st_size != seal_block + rw->old_size + static_cast<off_t>(rw->map_size)))
        return std::nullopt;
    return rw;
}

namespace {

// Where the markers for the file at path go: beside the name given, and,
// first, where that name is a symbolic link, beside the file it leads to,
// which is where a program that replaces the file (sed -i on it) puts the
// new one; the marker beside the link is for a program that replaces the
// link itself. (Links among the directories lead to the same entry.)
std::vector<std::string> markers_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<std::string> m{path.substr(0, slash == std::string::npos ? 0 : slash + 1) +
                               beside_name(name)};
    struct stat st {};
    std::string real;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (const std::string dir = file_dir(path, &real); !dir.empty())
            m.insert(m.begin(), in_dir(dir, beside_name(real)));
    }
    return m;
}

// The target of the marker at m if it is a symbolic link of this user's.
std::string our_link(const std::string& m) {
    struct stat st {};
    if (::lstat(m.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size <= 0 || st.st_size > 4096)
        return {};
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(m.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

} // namespace

namespace {
constexpr std::string_view journal_form = "//lintrim-journal/";
}

std::string journal_mark(dev_t dev, ino_t ino) {
    return std::string(journal_form) + std::to_string(static_cast<std::uint64_t>(dev)) + "/" +
           std::to_string(static_cast<std::uint64_t>(ino));
}

bool journal_marked(const std::string& mark, dev_t& dev, ino_t& ino) {
    if (!mark.starts_with(journal_form)) return false;
    char* end = nullptr;
    const unsigned long long d = std::strtoull(mark.c_str() + journal_form.size(), &end, 10);
    if (*end != '/') return false;
    const unsigned long long i = std::strtoull(end + 1, &end, 10);
    dev = static_cast<dev_t>(d);
    ino = static_cast<ino_t>(i);
    return journal_mark(dev, ino) == mark; // only the form written
}

std::string beside_name(const std::string& name) {
    if (name.size() <= 200) return ".lintrim." + name;
    char hash[24];
    (void)std::snprintf(hash, sizeof hash, "%016llx",
                        static_cast<unsigned long long>(seal_check(name)));
    return ".lintrim.#" + std::string(hash);
}

void set_marker(const std::string& path, const std::string& copy) {
    for (const std::string& m : markers_of(path)) {
        for (int tries = 0; tries < 2; ++tries) {
            if (::symlink(copy.c_str(), m.c_str()) == 0 || errno != EEXIST) break;
            // One of ours, left by a run that was stopped: replaced.
            if (our_link(m).empty() || ::unlink(m.c_str()) != 0) break;
        }
    }
}

void clear_marker(const std::string& path, const std::string& copy) {
    for (const std::string& m : markers_of(path))
        if (our_link(m) == copy) (void)::unlink(m.c_str());
}

void OwnMarker::set(const std::string& path, const std::string& copy) {
    set_marker(path, copy);
    path_ = path;
    copy_ = copy;
}

void OwnMarker::clear() {
    if (!path_.empty()) clear_marker(std::exchange(path_, {}), copy_);
}

std::string marked_copy(const std::string& path) {
    // Only this user's link, to a path as copies are named: whose copy it
    // is, the copy's seal says (follow_marker). Where the name given is
    // still a link, only the marker beside the file it leads to is looked at.
    std::string copy = our_link(markers_of(path).front());
    if (!copy.starts_with('/')) return {};
    return copy;
}

bool marked_beside(const std::string& path, const std::string& copy) {
    std::string dir;
    std::string name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const Fd d = open_file_dir(path, st, dir, name);
    if (!d.valid()) return false;
    // This name's own markers, known by their inodes, whatever path names them.
    std::vector<ino_t> own;
    for (const std::string& m : markers_of(path))
        if (struct stat ms{}; ::lstat(m.c_str(), &ms) == 0) own.push_back(ms.st_ino);
    return any_entry(d.get(), [&](const char* entry) {
               struct stat ms {};
               return std::string_view(entry).starts_with(".lintrim.") &&
                      ::fstatat(d.get(), entry, &ms, AT_SYMLINK_NOFOLLOW) == 0 &&
                      std::find(own.begin(), own.end(), ms.st_ino) == own.end() &&
                      our_link(in_dir(dir, entry)) == copy;
           }) > 0;
}

std::string copy_path(const std::string& path, const std::string& copy) {
    if (copy.find('/') != std::string::npos) return copy;
    return in_dir(file_dir(path), copy);
}

} // namespace lintrim
