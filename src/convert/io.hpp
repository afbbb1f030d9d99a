// Careful file I/O: descriptors and temporary files that clean up after
// themselves, full writes, reads that survive EINTR, one-line error reports.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace lintrim {

// Writes "lintrim: what: strerror(err)" as one line on standard error, the
// name what quoted where it holds control bytes.
void report(std::string_view what, int err);

// Writes "lintrim: what: reason" as one line on standard error; names within
// reason must be quoted already.
void report(std::string_view what, std::string_view reason);

// Ends every later report with "; " and note: what the run did before a
// failure that the failure does not undo.
void add_to_reports(std::string note);

// Owns a file descriptor and closes it, unchecked, unless it was closed explicitly.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor; returns 0, or the errno of a failed close.
    int close();

  private:
    int fd_ = -1;
};

// A file found by name and looked at before it is opened, so that a FIFO or
// device is never opened where a regular file was wanted.
class Found {
  public:
    // Looks at name in dir (AT_FDCWD for the working directory), following a
    // last symbolic link only if follow; returns 0 or the errno.
    int look(int dir, const std::string& name, bool follow);
    // What the look saw.
    const struct stat& st() const { return st_; }
    // Opens with flags the file that the look saw: that very file where the
    // system allows; elsewhere by name once more, with ENOENT if the name no
    // longer leads to it. Returns 0 or the errno.
    int open(int flags, Fd& out) const;

  private:
    Fd look_;
    int dir_ = -1;
    std::string name_;
    bool follow_ = true;
    struct stat st_ {};
};

// A temporary file created exclusively in a directory held open, which
// removes itself when destroyed unless keep() was called.
class TempFile {
  public:
    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // Creates name exclusively in the directory dir (open, at the absolute
    // path dir_path) with mode 0600, locking it if lock (without waiting:
    // nobody else can open it); named(path) hears of the path before the
    // file is created, and may refuse it. Returns 0, the errno of a failure
    // (EEXIST: the name is taken), or -1 when named refused.
    int create(int dir, const std::string& dir_path, const std::string& name, bool lock,
               const std::function<bool(const std::string&)>& named);
    // Removes the file now, kept or not; reports and returns false on failure.
    bool remove();
    // Renames the file over name in its directory, then flushes the
    // directory; returns 0 or the errno. It is then no longer this one's.
    int rename_over(const std::string& name);
    // Leaves the file in place when this object goes, whatever path leads there.
    void keep() { kept_ = true; }

    int fd() const { return fd_.get(); }
    Fd& handle() { return fd_; }
    const std::string& path() const { return path_; }
    int dir() const { return dir_.get(); }
    dev_t device() const { return dev_; }
    bool valid() const { return fd_.valid(); }

  private:
    void drop();
    Fd fd_;
    Fd dir_;
    std::string name_;
    std::string path_; // empty once removed
    dev_t dev_ = 0;
    bool kept_ = false;
};

// Opens the directory at the absolute path dir, following no symbolic link on
// the way; returns it, or an invalid Fd with errno set.
Fd open_dir_path(const std::string& dir);

// Opens for reading the directory that holds the file whose fstat is st, as
// the real path of path names it, seen then to hold that very file under
// that name, left in name, with its own path in dir. Returns it, or an invalid Fd with errno set
// (ESTALE where the directory does not hold the file).
Fd open_file_dir(const std::string& path, const struct stat& st, std::string& dir,
                 std::string& name);

// The inode of the directory that holds the file whose fstat is st under the
// real path of path, or 0 where it cannot be seen to.
ino_t file_dir_inode(const std::string& path, const struct stat& st);

// Calls found with the name of each entry of the directory open as dir, in
// the order the system lists them, until it returns true; returns whether it
// did, or the errno of a directory that cannot be read, negated.
int any_entry(int dir, const std::function<bool(const char* name)>& found);

// Six characters for a new name, from a generator seeded by the clock and
// the process: names need only differ, since files are created exclusively
// and a name taken already is passed over.
std::string name_suffix();

// Memory from malloc, freed when it goes.
struct Free {
    void operator()(char* p) const { std::free(p); }
};
using Malloced = std::unique_ptr<char, Free>;

// A page-aligned buffer. The kernel copies to and from such a buffer several
// times faster than to one that starts off a cache-line boundary, as a plain
// large allocation does. Throws std::bad_alloc when memory is short.
class Buffer {
  public:
    explicit Buffer(std::size_t size);
    char* data() const { return data_.get(); }

  private:
    Malloced data_;
};

// The unit of every read and write: large enough that system calls cost little
// next to the copying, small enough to stay in cache and keep memory use flat.
inline constexpr std::size_t io_block_size = std::size_t{256} * 1024;

// Writes all n bytes at offset off, or at the file position if off is
// negative, resuming after short writes and EINTR; returns 0 or the errno of
// the failure.
int write_all(int fd, const char* data, std::size_t n, off_t off);

// Reads up to n bytes at offset off, resuming after EINTR; returns the count
// (0 at end of file), or -1 with errno set.
ssize_t read_some(int fd, char* data, std::size_t n, off_t off);
// Reads n bytes at off, or as many as the file holds there; returns the
// count, or -1 with errno set.
ssize_t read_up_to(int fd, char* data, std::size_t n, off_t off);
// Reads exactly n bytes at off; returns 0, EIO if the file ends first, or the
// errno of a failure.
int read_exact(int fd, char* data, std::size_t n, off_t off);

// Takes a lock on the one byte at offset `at` of the file, a write lock if
// exclusive and a read lock otherwise, waiting while another process holds
// one that conflicts, or failing with EAGAIN then unless wait; returns 0 or
// the errno of the failure (EINTR when a signal came).
int lock_byte(int fd, off_t at, bool exclusive, bool wait = true);

// The process whose lock on the byte at `at` of the file keeps one of the
// kind asked (exclusive or not) from being taken: its ID, 0 when none does
// now, or -1 when one does and the system does not say which.
pid_t lock_holder(int fd, off_t at, bool exclusive);

// Where a copy between two files failed.
enum class Side { none, source, target };

// Copies len bytes from src at src_off to dst at dst_off, in the kernel where
// it can; returns the side that failed with its errno in err.
Side copy_range(int src, off_t src_off, int dst, off_t dst_off, off_t len, int& err);

// Cuts the file to len bytes, resuming after EINTR; returns 0 or the errno of
// the failure.
int truncate_file(int fd, off_t len);

// The directory for temporary files: TMPDIR, or /var/tmp when it is unset or
// empty, since that one is kept across a reboot.
std::string temp_dir();

// The path of name in the directory dir ("": the current one).
std::string in_dir(const std::string& dir, std::string_view name);

// The absolute path, free of symbolic links, of the directory that holds
// the file at path (a last symbolic link followed), or "" if there is none;
// name, if given, gets the file's name there. Only a name: open_file_dir
// opens the directory.
std::string file_dir(const std::string& path, std::string* name = nullptr);

} // namespace lintrim
