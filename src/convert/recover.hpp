// Surviving a run that stops half-way: kill -9, a crash, a power cut.
//
// The rules of a rewrite, each with what it answers. A "flush" puts what was
// written on the medium itself; an "ordered flush" only makes it reach the
// medium before anything written later (F_BARRIERFSYNC on macOS; elsewhere
// the same as a flush), and is enough wherever a flush of the same device
// follows before the run reports success.
//
//  1. A run locks one byte of the file, far past any content, before it first
//     reads it, and holds the lock until it is done. Runs on one file take
//     turns: the second waits, then finds the file as the first left it.
//     (Two runs at once, each reading what the other is writing; a last line
//     given two LFs.)
//  2. The converted content goes to a new file in TMPDIR, the copy (mkstemp,
//     mode 0600, locked while its run lives), followed by a seal: the file's
//     identity, its old size, the first byte that changes, the new length, a
//     checksum of the new content from that byte on, and a check of the seal
//     itself. The copy, then its directory, get an ordered flush (the
//     directory a flush when the copy is on another device than the file).
//     (A copy torn by a power cut fails its checksum and is never trusted; a
//     copy whose name is lost cannot be found.)
//  3. Where the file system keeps extended attributes of its own, the file
//     gets a record before any byte of it changes: what the seal says, the
//     absolute path of the copy, and the stage (not yet cut). Then the file
//     gets an ordered flush. From here on any run, whatever its TMPDIR, learns
//     from the file itself that it may be half converted, and knows its
//     finished content by the checksum. (A copy lost with /tmp at boot, looked
//     for in another TMPDIR, or not trusted.)
//  4. The file is looked at once more and left alone if another program has
//     changed its size or modification time. Then it is cut to the new
//     length, the record's stage says so, and the converted content is copied
//     over it from the first byte that changes. (Bytes appended meanwhile by
//     others land after the converted content, as they came, and stay.)
//  5. The file is flushed; only then is the record removed, and then the
//     copy, neither removal flushed. (A record that a power cut brings back on
//     a finished file: the checksum shows it finished. A copy that comes back
//     without its record: see 7.)
//  6. A run that finds a record holds the lock of rule 1, so no run is live on
//     the file. Then:
//     a. if the file is cut (by its stage, or its size being below the old
//        one) and shows the checksum, it is finished: the record and the copy
//        go, and bytes past the new length were appended since;
//     b. if the record is not the file's own (copied with it by cp -a or tar,
//        say) or cannot be read, or its copy is gone, not this user's regular
//        file with mode 0600 and one link, or not the one sealed for it (seal
//        or checksum), the file is left as it is, exit 2, with a message that
//        names the copy;
//     c. otherwise every 512-byte block of the file must hold what the
//        rewrite wrote there or what was there before it (rebuilt from the
//        copy when every line of the changed part ended in CR LF, so that an
//        edit made since is refused; where some did not, what is not the new
//        content is taken for the old); if not, the file is left as it is,
//        exit 2. A file not yet cut that grew since is finished only when it is
//        provably untouched, which is when it is simply converted anew.
//        Otherwise the rewrite is finished from rule 4 on, appended bytes
//        kept, and the run says "finished an interrupted conversion".
//     After a or c the run goes on as a fresh one, so that appended bytes are
//     converted too: it never ends with status 0 and a file that is not the
//     conversion of its content.
//  7. Every run looks in its TMPDIR for copies named for the file's inode
//     (skipping those another live run holds locked until it ends): one never
//     sealed, whose run stopped before touching the file, is removed; one
//     sealed for a file that had a record is applied only through that record,
//     and removed when it is this file's and the file has none.
//  8. Where the file system keeps no attributes there is no record, and the
//     copy in this run's TMPDIR is all there is: when its seal names the file
//     and the file has its old or its new size, the rewrite is finished as in
//     6c; with any other size the file is left as it is, exit 2. A copy that
//     is lost or looked for in another TMPDIR leaves a half-converted file
//     unnoticed there.
#pragma once

#include "io.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace lintrim {

// The byte of rule 1: far past the end of any file, so that the lock holds up
// no program that locks the content.
inline constexpr off_t run_lock_byte = off_t{1} << 62;

// What tells one file from another: a device and inode number, and the birth
// time where it is recorded, since a new file can reuse a deleted one's inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<timespec> born;
};

// The identity of the file open as fd, whose fstat is st.
FileId file_id(int fd, const struct stat& st);

// A rewrite of a file from its converted copy, as the seal and the record
// state it.
struct Rewrite {
    FileId id;                       // the file
    off_t old_size = 0;              // its size before
    off_t from = 0;                  // the first byte that changes
    off_t length = 0;                // the converted content's length: the size after
    std::uint64_t sum = 0;           // the checksum of the converted content from `from` on
    unsigned crs_dropped_at_end = 0; // CRs that a last line without LF lost (up to 2)
    bool lf_added = false;           // whether that line got an LF
    mode_t set_id = 0;               // set-user-ID and set-group-ID bits to give back
    bool recorded = false;           // whether the file carries a record of it (rule 3)
};

// Appends the seal to the copy, after its content, and gives it and its
// directory their flushes (rule 2); same_device says whether the copy is on
// the file's device. Reports any failure and returns false.
bool seal(TempFile& copy, const Rewrite& rw, bool same_device);

// Gives the file at path, open as fd, its record of the rewrite (rule 3) and
// its ordered flush; reports any failure and returns false.
bool record(const std::string& path, int fd, const Rewrite& rw, const std::string& copy);

// Rules 4 and 5 from the cut on, for the file at path open as fd: cuts it to
// the new length unless `cut` is false (it is cut already) and marks the
// record so, copies the converted content over it from the copy (open as
// copy, at copy_path), gives back the set-ID bits the writes took, flushes it
// and removes its record. Returns the side that failed, with its errno in err.
Side put_in_place(const std::string& path, int fd, int copy, const std::string& copy_path,
                  const Rewrite& rw, bool cut, int& err);

// Gives the file at path, open as fd, back the set-ID bits in set_id that
// writing it cleared, where the user may; says so on stderr where not, which
// is no failure.
void restore_set_id(const std::string& path, int fd, mode_t set_id);

// What finish_interrupted found.
enum class Recovery {
    none,     // no interrupted rewrite of this file
    finished, // an interrupted rewrite was finished or found finished
    failed,   // reported: the run must stop
};

// Rules 6 to 8 for the file at path, open as fd with fstat st and locked:
// finishes or refuses what its record, or copies in TMPDIR, say was
// interrupted. write_err, if not 0, is why the file cannot be written. Sets
// records to whether the file's file system keeps them.
Recovery finish_interrupted(const std::string& path, int fd, const struct stat& st, int write_err,
                            bool& records);

} // namespace lintrim
