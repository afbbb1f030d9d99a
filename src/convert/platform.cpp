#include "platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace lintrim {

std::size_t page_size() {
    static const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

int flush_to_disk(int fd) {
#if defined(LINTRIM_HAVE_F_FULLFSYNC)
    // Here fsync leaves the data in the drive's volatile cache; F_FULLFSYNC
    // has the drive write it out. File systems that cannot do it (network
    // shares, some removable media) say so and get the plain fsync. Any other
    // error is the flush's own: an fsync after it could report a success that
    // the lost data never had.
    for (;;) {
        if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL)
            return errno;
        break;
    }
#endif
    // An interrupted flush on a network file system has not flushed: ask again.
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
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

timespec modified_time(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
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

} // namespace lintrim
