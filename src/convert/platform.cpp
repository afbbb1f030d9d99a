#include "platform.hpp"

#include "io.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#if defined(LINTRIM_HAVE_CAPGET)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#if defined(LINTRIM_HAVE_KINFO_PROC)
#include <sys/sysctl.h>
#endif
#if defined(__linux__)
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif
#if defined(__APPLE__)
#include <sys/attr.h>
#include <sys/mount.h>
#endif
#if defined(LINTRIM_HAVE_LINUX_XATTR)
#include <sys/xattr.h>
#endif
#if defined(LINTRIM_HAVE_DARWIN_XATTR)
#include <cstdint>
#include <sys/mount.h>
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
// zig's macOS headers leave <sys/xattr.h> out, though its libSystem has the
// calls; these are Apple's declarations, the same since Mac OS X 10.4.
extern "C" {
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, std::uint32_t position,
                  int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, std::uint32_t position,
              int options);
int fremovexattr(int fd, const char* name, int options);
}
#endif
#endif

namespace lintrim {

std::size_t page_size() {
    static const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

namespace {

// Runs fcntl(fd, command), resuming after EINTR; returns 0, -1 when the file
// system says it cannot do it, or the errno of a failure of its own, after
// which a weaker flush could report a success that the lost data never had.
[[maybe_unused]] int flush_command(int fd, int command) {
    for (;;) {
        if (::fcntl(fd, command) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL)
            return -1;
        return errno;
    }
}

} // namespace

int flush_to_disk(int fd) {
#if defined(LINTRIM_HAVE_F_FULLFSYNC)
    // Here fsync leaves the data in the drive's volatile cache; F_FULLFSYNC
    // has the drive write it out. File systems that cannot do it (network
    // shares, some removable media) get the plain fsync.
    if (int err = flush_command(fd, F_FULLFSYNC); err >= 0) return err;
#endif
    // An interrupted flush on a network file system has not flushed: ask again.
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

namespace {

#if defined(LINTRIM_HAVE_F_BARRIERFSYNC) && defined(__APPLE__)
// The whole disk that a file system is on, from its device name
// ("/dev/disk3s5" is on disk3), or "".
std::string whole_disk(const struct statfs& fs) {
    const std::string_view from = fs.f_mntfromname;
    if (!from.starts_with("/dev/disk")) return {};
    const std::size_t end = from.find_first_not_of("0123456789", 9);
    return std::string(from.substr(0, end == std::string_view::npos ? from.size() : end));
}

// Whether the file is on the disk the system started from: on a Mac, its
// internal drive, one of the Apple drives for which fcntl(2) documents the
// barrier. No other drive is documented to keep its order.
bool barrier_documented(int fd) {
    static const std::string boot = [] {
        struct statfs root {};
        return ::statfs("/", &root) == 0 ? whole_disk(root) : std::string();
    }();
    struct statfs fs {};
    return !boot.empty() && ::fstatfs(fd, &fs) == 0 && whole_disk(fs) == boot;
}
#endif

} // namespace

int flush_in_order(int fd) {
#if defined(LINTRIM_HAVE_F_BARRIERFSYNC) && defined(__APPLE__)
    // An fsync that also keeps the drive from writing anything issued later
    // before what came earlier: a few milliseconds, against some twenty for
    // emptying the drive's cache; where Apple documents it.
    if (barrier_documented(fd)) {
        if (int err = flush_command(fd, F_BARRIERFSYNC); err >= 0) return err;
    }
#endif
    return flush_to_disk(fd);
}

namespace {

#if defined(__APPLE__)
constexpr const char* record_name = "com.lintrim.rewrite";
constexpr const char* resolve_name = "com.lintrim.resolve";
#else
constexpr const char* record_name = "user.lintrim.rewrite";
constexpr const char* resolve_name = "user.lintrim.resolve";
#endif

int read_attribute(int fd, const char* name, std::string& value);
int remove_attribute(int fd, const char* name);

} // namespace

std::string_view record_attribute() {
    return record_name;
}

std::string_view resolve_attribute() {
    return resolve_name;
}

std::string resolve_command(std::string_view choice) {
#if defined(__APPLE__)
    return "xattr -w " + std::string(resolve_name) + " " + std::string(choice);
#else
    return "setfattr -n " + std::string(resolve_name) + " -v " + std::string(choice);
#endif
}

int read_record(int fd, std::string& value) {
    return read_attribute(fd, record_name, value);
}

int read_resolve(int fd, std::string& value) {
    return read_attribute(fd, resolve_name, value);
}

int remove_record(int fd) {
    return remove_attribute(fd, record_name);
}

int remove_resolve(int fd) {
    return remove_attribute(fd, resolve_name);
}

bool extended_acl(int fd) {
#if defined(LINTRIM_HAVE_LINUX_XATTR)
    return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0;
#else
    (void)fd;
    return false;
#endif
}

namespace {

int read_attribute(int fd, const char* name, std::string& value) {
    value.clear();
#if defined(LINTRIM_HAVE_LINUX_XATTR) || defined(LINTRIM_HAVE_DARWIN_XATTR)
#if defined(LINTRIM_HAVE_DARWIN_XATTR)
    // macOS keeps the attributes of file systems that have none of their own
    // (FAT, exFAT, some shares) in "._" files beside them: APFS and HFS+ only.
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return errno;
    if (std::strcmp(fs.f_fstypename, "apfs") != 0 && std::strcmp(fs.f_fstypename, "hfs") != 0)
        return ENOTSUP;
    auto get = [fd, name](void* buf, std::size_t size) {
        return ::fgetxattr(fd, name, buf, size, 0, 0);
    };
    constexpr int absent = ENOATTR;
#else
    auto get = [fd, name](void* buf, std::size_t size) { return ::fgetxattr(fd, name, buf, size); };
    constexpr int absent = ENODATA;
#endif
    // Asked for its size first, since a file that carries no record (nearly
    // every one) then costs a single call.
    for (;;) {
        ssize_t size = get(nullptr, 0);
        if (size > 0) {
            value.resize(static_cast<std::size_t>(size));
            size = get(value.data(), value.size());
        }
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            return 0;
        }
        value.clear();
        // Asked again when it grew in between, or a signal came.
        if (errno != ERANGE && errno != EINTR)
            return errno == absent ? 0 : errno == EOPNOTSUPP ? ENOTSUP : errno;
    }
#else
    (void)fd, (void)name;
    return ENOTSUP;
#endif
}

int remove_attribute(int fd, const char* name) {
#if defined(LINTRIM_HAVE_LINUX_XATTR) || defined(LINTRIM_HAVE_DARWIN_XATTR)
    for (;;) {
#if defined(LINTRIM_HAVE_LINUX_XATTR)
        if (::fremovexattr(fd, name) == 0 || errno == ENODATA) return 0;
#else
        if (::fremovexattr(fd, name, 0) == 0 || errno == ENOATTR) return 0;
#endif
        if (errno != EINTR) return errno;
    }
#else
    (void)fd, (void)name;
    return 0;
#endif
}

} // namespace

int write_record(int fd, std::string_view value) {
#if defined(LINTRIM_HAVE_LINUX_XATTR) || defined(LINTRIM_HAVE_DARWIN_XATTR)
    for (;;) {
#if defined(LINTRIM_HAVE_LINUX_XATTR)
        if (::fsetxattr(fd, record_name, value.data(), value.size(), 0) == 0) return 0;
#else
        if (::fsetxattr(fd, record_name, value.data(), value.size(), 0, 0) == 0) return 0;
#endif
        if (errno != EINTR) return errno; // network file systems can be interrupted
    }
#else
    (void)fd, (void)value;
    return ENOTSUP;
#endif
}

off_t copy_in_kernel(int src, off_t& src_off, int dst, off_t& dst_off, off_t len) {
#if defined(LINTRIM_HAVE_COPY_FILE_RANGE)
    off_t copied = 0;
    while (copied < len) {
        ssize_t n = ::copy_file_range(src, &src_off, dst, &dst_off,
                                      static_cast<std::size_t>(len - copied), 0);
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The kernel cannot copy between these files, made no progress, or
        // failed without saying on which side: the caller's plain copy goes
        // on from here, and a real failure recurs there with its side known.
        break;
    }
    return copied;
#else
    (void)src, (void)src_off, (void)dst, (void)dst_off, (void)len;
    return 0;
#endif
}

int open_to_look(int dir, const char* name, bool follow, bool directory) {
    const int flags = (follow ? 0 : O_NOFOLLOW) | (directory ? O_DIRECTORY : 0) | O_CLOEXEC;
#if defined(LINTRIM_HAVE_O_PATH)
    return ::openat(dir, name, O_PATH | flags);
#else
    if (directory) return ::openat(dir, name, O_RDONLY | flags);
    errno = ENOTSUP;
    return -1;
#endif
}

int reopen(int look, int flags) {
#if defined(LINTRIM_HAVE_O_PATH)
    // The link in /proc leads to the file itself, not to its name; with
    // O_NOFOLLOW the open would stop at the link.
    const std::string link = "/proc/self/fd/" + std::to_string(look);
    int fd = ::open(link.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) errno = ENOTSUP; // no /proc mounted
    return fd;
#else
    (void)look, (void)flags;
    errno = ENOTSUP;
    return -1;
#endif
}

timespec modified_time(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

bool writes_keep_set_id() {
#if defined(LINTRIM_HAVE_CAPGET)
    static const bool kept = [] {
        // The initial user namespace has a number of its own
        // (PROC_USER_INIT_INO); in any other, even root's writes clear the
        // bits, whatever capget says.
        char ns[32];
        const ssize_t n = ::readlink("/proc/self/ns/user", ns, sizeof ns);
        if (n <= 0 || std::string_view(ns, static_cast<std::size_t>(n)) != "user:[4026531837]")
            return false;
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        return ::syscall(SYS_capget, &head, data) == 0 &&
               (data[CAP_FSETID / 32].effective & (1U << (CAP_FSETID % 32))) != 0;
    }();
    return kept;
#else
    // Nothing tells here whether the kernel keeps them for root (a Linux user
    // namespace would not): taken as cleared, they are given back only after
    // the file is compared with its private copy.
    return false;
#endif
}

namespace {

#if defined(LINTRIM_HAVE_PROC_OWNER)
// The text of a small file of /proc, or "" if it cannot be read.
std::string proc_text(const std::string& name) {
    std::string text;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The whitespace-separated words of text, up to eight.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    while (words.size() < 8) {
        const std::size_t from = text.find_first_not_of(" \t");
        if (from == std::string_view::npos) break;
        text.remove_prefix(from);
        const std::size_t to = std::min(text.find_first_of(" \t"), text.size());
        words.push_back(text.substr(0, to));
        text.remove_prefix(to);
    }
    return words;
}

// The number that the whole of word spells, in base; nullopt if it does not.
std::optional<unsigned long long> number(std::string_view word, int base = 10) {
    const std::string w(word);
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(w.c_str(), &end, base);
    if (w.empty() || errno != 0 || end != w.c_str() + w.size()) return std::nullopt;
    return n;
}

// Whether the lines of text after "lock:" show a POSIX or open file's lock
// of the file over the byte at: "1: POSIX  ADVISORY  READ 42 fe:00:1234 0 EOF".
bool shows_lock(const std::string& text, const struct stat& file, off_t at) {
    const auto byte = static_cast<unsigned long long>(at);
    for (std::size_t line = text.find("\nlock:"); line != std::string::npos;
         line = text.find("\nlock:", line + 1)) {
        const std::string_view l =
            std::string_view(text).substr(line + 6, text.find('\n', line + 1) - line - 6);
        const std::vector<std::string_view> w = words_of(l);
        if (w.size() < 8) continue;
        // The device as major:minor in hex, then the inode.
        const std::string_view id = w[5];
        const std::size_t c1 = id.find(':');
        const std::size_t c2 = id.find(':', c1 + 1);
        if (c1 == std::string_view::npos || c2 == std::string_view::npos) continue;
        const auto maj = number(id.substr(0, c1), 16);
        const auto min = number(id.substr(c1 + 1, c2 - c1 - 1), 16);
        const auto ino = number(id.substr(c2 + 1));
        const auto start = number(w[6]);
        const auto end = w[7] == "EOF" ? std::optional<unsigned long long>(~0ULL) : number(w[7]);
        if (maj && min && ino && start && end && *maj == major(file.st_dev) &&
            *min == minor(file.st_dev) && *ino == file.st_ino && *start <= byte && byte <= *end)
            return true;
    }
    return false;
}
#endif

} // namespace

Holder lock_holder_of(pid_t pid, int fd, const struct stat& file, off_t at, uid_t uid) {
    if (pid <= 0) return Holder::unknown; // not in this system's view, or an open file's lock
#if defined(LINTRIM_HAVE_PROC_OWNER)
    (void)fd;
    // The status file, not the owner of /proc/PID, which a process can make
    // root's by declaring itself not dumpable. "Uid:\treal\teffective\tsaved\tfs"
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string status = proc_text(dir + "/status");
    const std::size_t at_uid = status.find("\nUid:");
    if (at_uid == std::string::npos) return Holder::unknown;
    const std::vector<std::string_view> ids = words_of(
        std::string_view(status).substr(at_uid + 5, status.find('\n', at_uid + 1) - at_uid - 5));
    if (ids.size() != 4 || !std::all_of(ids.begin(), ids.end(),
                                        [](std::string_view id) { return number(id).has_value(); }))
        return Holder::unknown;
    if (std::any_of(ids.begin(), ids.end(),
                    [uid](std::string_view id) { return *number(id) != uid; }))
        return Holder::theirs;
    // Its ID may be a dead holder's, reused, with the lock kept by a process
    // that shared its descriptors; and a lock of another machine's (NFS) can
    // name any ID here. Only its own descriptors show whether it holds it.
    const Fd fds(::open((dir + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds.valid()) return Holder::unknown;
    return any_entry(fds.get(),
                     [&](const char* entry) {
                         return entry[0] != '.' &&
                                shows_lock(proc_text(dir + "/fdinfo/" + entry), file, at);
                     }) > 0
               ? Holder::ours
               : Holder::unknown;
#elif defined(LINTRIM_HAVE_KINFO_PROC)
    // A lock of another machine's, through a network share, can name any ID
    // here; a local one belongs to its process alone, and goes as it ends.
    (void)file, (void)at;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || (fs.f_flags & MNT_LOCAL) == 0) return Holder::unknown;
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    struct kinfo_proc info {};
    std::size_t size = sizeof info;
    if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size != sizeof info)
        return Holder::unknown;
    const uid_t ids[] = {info.kp_eproc.e_pcred.p_ruid, info.kp_eproc.e_ucred.cr_uid,
                         info.kp_eproc.e_pcred.p_svuid};
    return std::all_of(std::begin(ids), std::end(ids), [uid](uid_t id) { return id == uid; })
               ? Holder::ours
               : Holder::theirs;
#else
    (void)fd, (void)file, (void)at, (void)uid;
    return Holder::unknown;
#endif
}

namespace {

// A birth time of zero or less is how some file systems say they keep none.
[[maybe_unused]] std::optional<timespec> known(timespec t) {
    if (t.tv_sec <= 0) return std::nullopt;
    return t;
}

} // namespace

std::optional<timespec> birth_time(int fd, const struct stat& st) {
#if defined(LINTRIM_HAVE_STATX)
    (void)st;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0)
        return std::nullopt;
    return known(
        {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)});
#elif defined(LINTRIM_HAVE_ST_BIRTHTIMESPEC)
    (void)fd;
    return known(st.st_birthtimespec);
#elif defined(LINTRIM_HAVE_ST_BIRTHTIM)
    (void)fd;
    return known(st.st_birthtim);
#else
    (void)fd, (void)st;
    return std::nullopt;
#endif
}

namespace {

#if defined(__linux__)
// What statfs says of file systems that matter here.
constexpr long ext_magic = 0xEF53; // ext2, ext3, ext4
constexpr long btrfs_magic = 0x9123683E;
constexpr long tmpfs_magic = 0x01021994;
constexpr long ramfs_magic = 0x858458f6;

// FS_IOC_GETFSUUID of Linux 6.5, declared as the kernel has it where the
// headers are older.
struct FsUuid {
    unsigned char len;
    unsigned char uuid[16];
};
const unsigned long get_fs_uuid = _IOR(0x15, 0, FsUuid);

bool in_memory(long type) {
    return type == tmpfs_magic || type == ramfs_magic;
}
#endif

// Whether real is dir or lies below it.
bool under(std::string_view real, std::string_view dir) {
    return real.starts_with(dir) && (real.size() == dir.size() || real[dir.size()] == '/');
}

} // namespace

bool file_in_memory(int fd) {
#if defined(__linux__)
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && in_memory(static_cast<long>(fs.f_type));
#else
    (void)fd;
    return false;
#endif
}

int reserve(int fd, off_t len) {
#if defined(__linux__)
    for (;;) {
        const int err = ::posix_fallocate(fd, 0, len);
        if (err != EINTR) return err == EINVAL ? EOPNOTSUPP : err;
    }
#else
    // Elsewhere it may write the whole length to reserve it.
    (void)fd, (void)len;
    return EOPNOTSUPP;
#endif
}

std::optional<VolumeId> volume_id(int fd) {
    VolumeId id{};
#if defined(__linux__)
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return std::nullopt;
    if (fs.f_type == ext_magic || fs.f_type == btrfs_magic) {
        static_assert(sizeof fs.f_fsid <= sizeof id);
        std::memcpy(id.data(), &fs.f_fsid, sizeof fs.f_fsid);
    } else {
        FsUuid u{};
        if (::ioctl(fd, get_fs_uuid, &u) != 0 || u.len != sizeof id) return std::nullopt;
        std::memcpy(id.data(), u.uuid, sizeof id);
    }
#elif defined(__APPLE__)
    // Volume attributes are asked of the volume's root alone.
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return std::nullopt;
    struct attrlist want {};
    want.bitmapcount = ATTR_BIT_MAP_COUNT;
    want.volattr = ATTR_VOL_INFO | ATTR_VOL_UUID;
    struct {
        std::uint32_t length;
        uuid_t uuid;
    } __attribute__((packed)) got{};
    // Of the open file itself where the system answers so (10.15 and later),
    // else of the volume's root by its path.
    if ((::fgetattrlist(fd, &want, &got, sizeof got, 0) != 0 || got.length != sizeof got) &&
        (::getattrlist(fs.f_mntonname, &want, &got, sizeof got, 0) != 0 ||
         got.length != sizeof got))
        return std::nullopt;
    std::memcpy(id.data(), got.uuid, sizeof id);
#else
    (void)fd;
#endif
    // A volume made without a UUID has one of zeros, which names none.
    if (std::all_of(id.begin(), id.end(), [](unsigned char b) { return b == 0; }))
        return std::nullopt;
    return id;
}

bool lasts_as_long(const std::string& real, int dir, int fd) {
    for (std::string_view emptied :
         {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"})
        if (under(real, emptied)) return false;
#if defined(__APPLE__)
    // The login's own temporary directory, which the system empties.
    std::string own(::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0), '\0');
    if (!own.empty() && ::confstr(_CS_DARWIN_USER_TEMP_DIR, own.data(), own.size()) == own.size()) {
        own.pop_back(); // its NUL
        if (const Malloced resolved(::realpath(own.c_str(), nullptr)); resolved) {
            std::string t = resolved.get();
            while (t.size() > 1 && t.back() == '/')
                t.pop_back();
            if (under(real, t)) return false;
        }
    }
#endif
#if defined(__linux__)
    // Not known to last, where a file system cannot be asked.
    struct statfs d {};
    struct statfs f {};
    return ::fstatfs(dir, &d) == 0 && ::fstatfs(fd, &f) == 0 &&
           (!in_memory(d.f_type) || in_memory(f.f_type));
#else
    (void)dir, (void)fd;
    return true;
#endif
}

} // namespace lintrim
