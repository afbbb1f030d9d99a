// What differs between the systems lintrim runs on, one small function each.
// Every one has a plain POSIX path; the faster or stronger one is used where
// the build found the system to offer it.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace lintrim {

// The size of a memory page.
std::size_t page_size();

// Flushes the file's data and metadata to the storage itself, not only to the
// drive's cache, resuming after EINTR; returns 0 or the errno of the failure.
int flush_to_disk(int fd);

// Flushes the file's data and metadata far enough that they reach the storage
// before anything written after this call, without always emptying the
// drive's cache (F_BARRIERFSYNC); where there is no such barrier, or the file
// system refuses it, this is flush_to_disk. Returns 0 or the errno.
int flush_in_order(int fd);

// The most a record may take: Linux's largest attribute (XATTR_SIZE_MAX),
// which file systems may cut down and say so when asked. APFS keeps an
// attribute of more than 3,804 bytes apart from the file, where Apple does not
// say that the barrier of flush_in_order reaches it: a record there stays
// within the file.
#if defined(__APPLE__)
inline constexpr std::size_t record_limit = 3804;
#else
inline constexpr std::size_t record_limit = 65536;
#endif

// The name of the extended attribute that holds the rewrite record.
std::string_view record_attribute();

// The command that gives a file named after it the attribute through which a
// user chooses how an interrupted rewrite ends (choice: "finish" or
// "anew"): "setfattr -n user.lintrim.resolve -v finish" (Linux),
// "xattr -w com.lintrim.resolve finish" (macOS).
std::string resolve_command(std::string_view choice);

// The name of that attribute.
std::string_view resolve_attribute();

// Reads that attribute of the file open as fd into value, left empty when
// there is none; returns 0 or the errno.
int read_resolve(int fd, std::string& value);

// Removes it; returns 0 (also when there was none) or the errno.
int remove_resolve(int fd);

// Whether the file open as fd carries an access control list beyond its
// permission bits, which may let others read it: on Linux by its
// system.posix_acl_access attribute, which the kernel keeps only for such a
// list; elsewhere not looked at, and taken as none.
bool extended_acl(int fd);

// Reads the rewrite record that the file open as fd carries as an extended
// attribute into value, left empty when there is none; returns 0, ENOTSUP
// where the file's file system keeps no attributes of its own (none at all,
// or only in files beside it, as macOS does on FAT), or another errno.
int read_record(int fd, std::string& value);

// Gives the file the rewrite record value, replacing any it had; returns 0 or
// the errno.
int write_record(int fd, std::string_view value);

// Removes the file's rewrite record; returns 0 (also when it had none) or the
// errno.
int remove_record(int fd);

// Copies up to len bytes from src to dst in the kernel, advancing both
// offsets; returns the count copied, 0 where the kernel will not copy them.
off_t copy_in_kernel(int src, off_t& src_off, int dst, off_t& dst_off, off_t len);

// The file's last modification time.
timespec modified_time(const struct stat& st);

// Opens name in dir for a look only, following a last symbolic link only if
// follow: fstat works on the descriptor, but nothing is opened, so no FIFO
// wakes and no device acts (O_PATH). Returns -1 with errno ENOTSUP where the
// system has no such open; a directory is then opened for reading instead.
int open_to_look(int dir, const char* name, bool follow, bool directory);

// Opens with flags the very file that a descriptor from open_to_look refers
// to, whatever its name leads to by now (through /proc/self/fd). Returns -1
// with errno ENOTSUP where the system cannot, as Linux without /proc.
int reopen(int look, int flags);

// Whether this process's own writes leave a file's set-user-ID and
// set-group-ID bits as they are: on Linux, CAP_FSETID in the initial user
// namespace, the only one where the kernel honours it; false elsewhere,
// where nothing says.
bool writes_keep_set_id();

// Whose is the lock that process pid holds, as F_GETLK says, on the file
// open as fd, whose fstat is file, at offset at: this user's only where the system shows that very
// process holding that lock, and all its user IDs (real, effective, saved, and the file system's)
// are uid; then it cannot be a process that another user started, keeps alive, or whose ID a dead
// holder left to it.
enum class Holder { ours, theirs, unknown };
Holder lock_holder_of(pid_t pid, int fd, const struct stat& file, off_t at, uid_t uid);

// When the file open as fd was created, where the system and the file system
// record it; st is that file's fstat.
std::optional<timespec> birth_time(int fd, const struct stat& st);

// A name for the file system of the file open as fd that outlives its
// device number, which a disk plugged in again or a reboot can change: the
// volume's UUID (macOS; Linux where the file system says it), or the file
// system ID that Linux makes of the UUID (ext2 to ext4, btrfs, whose ID also
// tells its subvolumes apart). nullopt where there is none.
using VolumeId = std::array<unsigned char, 16>;
std::optional<VolumeId> volume_id(int fd);

// Whether the file open as fd lives in memory (tmpfs, ramfs; on Linux, by
// statfs), where a flush costs nothing; elsewhere taken as not.
bool file_in_memory(int fd);

// Reserves len bytes of the file open as fd from its start, so that writing
// them cannot run out of room; returns 0, ENOSPC or another errno, or
// EOPNOTSUPP where the file system or the system cannot say (posix_fallocate).
int reserve(int fd, off_t len);

// Whether what is put in the directory real (an absolute path free of
// symbolic links), open as dir, lasts as long as the file open as fd: not a
// directory that the system empties on its own (/tmp, at boot; macOS's
// per-user temporary directories, after three days unused), nor memory
// (tmpfs, ramfs) where the file is not.
bool lasts_as_long(const std::string& real, int dir, int fd);

} // namespace lintrim
