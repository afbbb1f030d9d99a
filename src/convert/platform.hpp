// What differs between the systems lintrim runs on, one small function each.
// Every one has a plain POSIX path; the faster or stronger one is used where
// the build found the system to offer it.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace lintrim {

// The size of a memory page.
std::size_t page_size();

// Flushes the file's data and metadata to the storage itself, not only to the
// drive's cache, resuming after EINTR; returns 0 or the errno of the failure.
int flush_to_disk(int fd);

// Copies up to len bytes from src to dst in the kernel, advancing both
// offsets; returns the count copied, 0 where the kernel will not copy them.
off_t copy_in_kernel(int src, off_t& src_off, int dst, off_t& dst_off, off_t len);

// The file's last modification time.
timespec modified_time(const struct stat& st);

// When the file open as fd was created, where the system and the file system
// record it; st is that file's fstat.
std::optional<timespec> birth_time(int fd, const struct stat& st);

} // namespace lintrim
