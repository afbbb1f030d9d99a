#include "io.hpp"

#include "platform.hpp"
#include "progress.hpp"
#include "quote.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace lintrim {

namespace {

std::string& report_note() {
    static std::string note;
    return note;
}

} // namespace

void add_to_reports(std::string note) {
    report_note() = std::move(note);
}

void report(std::string_view what, std::string_view reason) {
    // Built whole and written with one call, so that lines from runs that
    // share a terminal never interleave.
    std::string line = "lintrim: ";
    line.append(quote(what)).append(": ").append(reason);
    if (!report_note().empty()) line.append("; ").append(report_note());
    line.push_back('\n');
    progress_clear();
    // If standard error itself fails there is nowhere left to say so.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void report(std::string_view what, int err) {
    report(what, std::strerror(err));
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
    // The descriptor is gone after close whatever it returns, even EINTR:
    // closing it again could close a descriptor opened meanwhile.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

int Found::look(int dir, const std::string& name, bool follow) {
    dir_ = dir;
    name_ = name;
    follow_ = follow;
    look_ = Fd(open_to_look(dir, name.c_str(), follow, false));
    if (look_.valid()) return ::fstat(look_.get(), &st_) == 0 ? 0 : errno;
    if (errno != ENOTSUP) return errno;
    return ::fstatat(dir, name.c_str(), &st_, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int Found::open(int flags, Fd& out) const {
    flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (look_.valid()) {
        Fd fd(reopen(look_.get(), flags));
        if (fd.valid()) {
            out = std::move(fd);
            return 0;
        }
        if (errno != ENOTSUP) return errno;
    }
    // By name: what it leads to now may have been swapped in since the look,
    // and is refused once opened (O_NONBLOCK: a FIFO at least never blocks).
    Fd fd(::openat(dir_, name_.c_str(), flags | (follow_ ? 0 : O_NOFOLLOW)));
    struct stat now {};
    if (!fd.valid() || ::fstat(fd.get(), &now) != 0) return errno;
    if (now.st_dev != st_.st_dev || now.st_ino != st_.st_ino) return ENOENT;
    out = std::move(fd);
    return 0;
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), dir_(std::move(other.dir_)), name_(std::move(other.name_)),
      path_(std::exchange(other.path_, std::string())), dev_(other.dev_), kept_(other.kept_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        drop();
        fd_ = std::move(other.fd_);
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        path_ = std::exchange(other.path_, std::string());
        dev_ = other.dev_;
        kept_ = other.kept_;
    }
    return *this;
}

TempFile::~TempFile() {
    drop();
}

void TempFile::drop() {
    if (!path_.empty() && !kept_) ::unlinkat(dir_.get(), name_.c_str(), 0);
    path_.clear();
}

std::string name_suffix() {
    static std::uint64_t state = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
               static_cast<std::uint64_t>(now.tv_nsec) + (std::uint64_t{1} << 40) * ::getpid();
    }();
    // splitmix64
    std::uint64_t z = state += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 6; ++i, z /= digits.size())
        out.push_back(digits[z % digits.size()]);
    return out;
}

int TempFile::create(int dir, const std::string& dir_path, const std::string& name, bool lock,
                     const std::function<bool(const std::string&)>& named) {
    drop();
    const std::string path = in_dir(dir_path, name);
    if (!named(path)) return -1;
    // Created exclusively, with mode 0600: a name planted by someone else,
    // or a link, is never opened.
    Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno;
    // Opened for reading, so that it can be flushed: dir may only be a look.
    Fd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int err = d.valid() ? 0 : errno;
    struct stat st {};
    if (err == 0 && lock) err = lock_byte(fd.get(), 0, true, false);
    if (err == 0 && ::fstat(fd.get(), &st) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir, name.c_str(), 0);
        return err;
    }
    fd_ = std::move(fd);
    dir_ = std::move(d);
    name_ = name;
    path_ = path;
    dev_ = st.st_dev;
    return 0;
}

bool TempFile::remove() {
    const std::string path = std::exchange(path_, std::string());
    if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0) {
        report(path, errno);
        return false;
    }
    return true;
}

int TempFile::rename_over(const std::string& name) {
    if (::renameat(dir_.get(), name_.c_str(), dir_.get(), name.c_str()) != 0) return errno;
    path_.clear();
    const int err = flush_to_disk(dir_.get());
    // File systems that cannot flush a directory say EINVAL; on them a
    // flushed file keeps its name by itself.
    return err == EINVAL ? 0 : err;
}

Buffer::Buffer(std::size_t size) {
    // posix_memalign rather than aligned_alloc, which macOS has only from 10.15.
    const std::size_t page = page_size();
    void* p = nullptr;
    if (::posix_memalign(&p, page, (size + page - 1) / page * page) != 0) throw std::bad_alloc();
    data_.reset(static_cast<char*>(p));
}

int write_all(int fd, const char* data, std::size_t n, off_t off) {
    while (n > 0) {
        ssize_t w = off < 0 ? ::write(fd, data, n) : ::pwrite(fd, data, n, off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO; // no progress and no reason: do not spin
        data += w;
        n -= static_cast<std::size_t>(w);
        if (off >= 0) off += w;
    }
    return 0;
}

ssize_t read_some(int fd, char* data, std::size_t n, off_t off) {
    for (;;) {
        ssize_t r = ::pread(fd, data, n, off);
        if (r >= 0 || errno != EINTR) return r;
    }
}

ssize_t read_up_to(int fd, char* data, std::size_t n, off_t off) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read_some(fd, data + got, n - got, off + static_cast<off_t>(got));
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

int read_exact(int fd, char* data, std::size_t n, off_t off) {
    const ssize_t got = read_up_to(fd, data, n, off);
    return got < 0 ? errno : static_cast<std::size_t>(got) < n ? EIO : 0;
}

int lock_byte(int fd, off_t at, bool exclusive, bool wait) {
    // One byte stands for the whole file, since runs only lock to tell each
    // other that it is in use: on Linux, a lock that covers the whole file
    // makes every copy to and from it a few per cent slower.
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    if (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) == 0) return 0;
    return errno == EACCES ? EAGAIN : errno; // either means held, by POSIX
}

pid_t lock_holder(int fd, off_t at, bool exclusive) {
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    if (::fcntl(fd, F_GETLK, &lock) != 0) return -1;
    if (lock.l_type == F_UNLCK) return 0;
    return lock.l_pid > 0 ? lock.l_pid : -1;
}

namespace {

// The plain copy, for file systems that cannot copy in the kernel.
Side copy_by_hand(int src, off_t src_off, int dst, off_t dst_off, off_t len, int& err) {
    Buffer buf(io_block_size);
    while (len > 0) {
        auto want = static_cast<std::size_t>(std::min<off_t>(len, io_block_size));
        ssize_t r = read_some(src, buf.data(), want, src_off);
        if (r <= 0) {
            // The source was measured before the copy; ending early means
            // someone shortened it, and a short copy must not pass for a whole one.
            err = r < 0 ? errno : EIO;
            return Side::source;
        }
        if ((err = write_all(dst, buf.data(), static_cast<std::size_t>(r), dst_off)) != 0)
            return Side::target;
        src_off += r;
        dst_off += r;
        len -= r;
    }
    return Side::none;
}

} // namespace

Side copy_range(int src, off_t src_off, int dst, off_t dst_off, off_t len, int& err) {
    len -= copy_in_kernel(src, src_off, dst, dst_off, len);
    return len == 0 ? Side::none : copy_by_hand(src, src_off, dst, dst_off, len, err);
}

int truncate_file(int fd, off_t len) {
    while (::ftruncate(fd, len) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/var/tmp");
}

std::string in_dir(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path.append(name);
}

Fd open_dir_path(const std::string& dir) {
    if (dir.empty() || dir.front() != '/') {
        errno = ENOENT;
        return Fd();
    }
    Fd at(open_to_look(AT_FDCWD, "/", true, true));
    for (std::size_t i = 1; at.valid() && i < dir.size();) {
        const std::size_t next = std::min(dir.find('/', i), dir.size());
        const std::string name = dir.substr(i, next - i);
        if (!name.empty()) at = Fd(open_to_look(at.get(), name.c_str(), false, true));
        i = next + 1;
    }
    return at;
}

Fd open_file_dir(const std::string& path, const struct stat& st, std::string& dir,
                 std::string& name) {
    dir = file_dir(path, &name);
    if (dir.empty()) return Fd();
    // By its path, which may lead elsewhere by now: what proves it is that
    // it holds the file. Opened for reading, to be flushed, which a walk
    // that follows no link could not do where the directories above it are
    // not readable.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat there {};
    if (!d.valid()) return d;
    if (::fstatat(d.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
    if (there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
        errno = ESTALE;
        return Fd();
    }
    return d;
}

int any_entry(int dir, const std::function<bool(const char* name)>& found) {
    // A descriptor of its own: closedir closes it, and the caller keeps dir.
    const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* list = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (list == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return -err;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(list, ::closedir);
    errno = 0;
    for (const dirent* e; (e = ::readdir(list)) != nullptr; errno = 0)
        if (found(e->d_name)) return 1;
    return -errno;
}

ino_t file_dir_inode(const std::string& path, const struct stat& st) {
    std::string name;
    const std::string dir = file_dir(path, &name);
    // By paths, which need no right to read the directory: a directory that
    // only lets its users in and add names (0733) still has an inode.
    struct stat d {};
    struct stat there {};
    if (dir.empty() || ::stat(dir.c_str(), &d) != 0 ||
        ::lstat(in_dir(dir, name).c_str(), &there) != 0 || there.st_dev != st.st_dev ||
        there.st_ino != st.st_ino || d.st_dev != st.st_dev)
        return 0;
    return d.st_ino;
}

std::string file_dir(const std::string& path, std::string* name) {
    Malloced real(::realpath(path.c_str(), nullptr));
    if (!real) return {};
    std::string dir = real.get();
    const std::size_t slash = dir.find_last_of('/');
    if (name != nullptr) *name = dir.substr(slash + 1);
    dir.erase(std::max<std::size_t>(slash, 1));
    return dir;
}

} // namespace lintrim
