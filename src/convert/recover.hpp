// Surviving a run that stops half-way (kill -9, a crash, a power cut, a disk
// pulled out), and staying safe on a file that others can write.
//
// Whoever can write the file can also write its extended attributes, where
// the record of a rewrite lives, and can point it at any path. So the record
// decides nothing but the file's content: the set-ID bits to give back come
// only from the run's own state or a private copy (this user's regular file,
// mode 0600, one link, named as this run names copies for the file) whose
// seal names the file; no other file is opened to be written, locked or
// removed; no name from a record reaches a message unquoted; and no run
// waits long on a lock that another user holds or can keep alive.
//
// A file is known by the name of its volume that lasts (platform.hpp:
// volume_id) where both sides have one, else by device number; by inode; and
// by birth time where it is recorded. A disk plugged in again under another
// device number holds the same files.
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
//     (Two runs at once, each reading what the other is writing.) After a
//     second it says whom it waits for. It waits as long as it takes only for
//     a holder that is this user's beyond doubt: the very process the system
//     names holds that lock, by its own descriptors, and its real, effective,
//     saved and file-system user IDs are all this run's; any other, 10
//     seconds at most, then it leaves the file as it is. (A writer or reader
//     of the file holding root's run: a set-user-ID program that kept the
//     reader's descriptor, a dead holder's reused process ID, a holder on
//     another machine, a sweep over a tree.) Where the file system refuses
//     byte-range locks but takes flock()'s (macOS's SMB client), the run
//     locks the whole file that way, 10 seconds at most for any holder; one
//     that takes neither refuses the file. (Two runs at once, unseen.)
//  2. Where the file system keeps extended attributes, the converted content
//     from the first byte that changes, and its LossMap (trim.hpp: which LFs
//     lost a CR), are kept in the file's record itself, a journal, when they
//     fit there (the file system says how much does; on macOS no more than
//     APFS keeps in the file, where a barrier is known to reach it) and the
//     file has no set-ID bit. Otherwise they go over the file itself, a chunk
//     at a time (rule 11), or, for a file with a set-ID bit, to a copy,
//     rules 3 and 4.
//     (Two flushes for a small file: no copy and no directory to flush.)
//  3. The copy goes where it lasts as long as the file, on the file's own
//     file system: TMPDIR, if it is set, on that file system, and not
//     emptied by the system (/tmp at boot, macOS's per-user temporary
//     directories); else the file's own directory, opened from / following
//     no symbolic link and seen to hold the file. It takes a new name
//     (lintrim.VOLUME.INODE or, beside the file, .lintrim.INODE, then six
//     characters), and the file gets a record at stage "copying" that names
//     its absolute path before a file of that name is created, not flushed.
//     It is created exclusively, mode 0600, and locked while its run lives.
//     A marker beside the file (.lintrim.NAME, this user's symbolic link to
//     the copy), and beside the name given where that is a link to it from
//     elsewhere, lives as long as the copy, where the directory takes it;
//     where the content waits in the record (rule 2), a marker names the
//     file itself, by device and inode, before the record is made. (A file
//     put in its place after a kill, by sed -i or an editor's save, carries
//     no record.) (A run killed while making its copy leaves a copy that the next run
//     finds by the record, and removes. A copy lost to a TMPDIR emptied, or
//     looked for under another TMPDIR, by sudo, cron, another login. A file
//     moved, or reached through another link, within its file system finds
//     its copy by the record's path; a disk attached elsewhere, or a clone of
//     a volume, carries its own copies and never takes another's.)
//  4. The copy's content starts at its second 4096-byte block, its LossMap
//     where the content would end if nothing changed (the old size). The
//     first block holds the seal, written last: the file's identity and
//     modification time, its old size, the first byte that changes, the new
//     length, the unit of its text (trim.hpp), checksums of the new content
//     from that byte on and of the map, the set-ID bits and whether the run's
//     writes keep them, and a check. (The map lets the old content be rebuilt
//     exactly, whatever the mix of line ends: no block passes for old unless
//     it is.) Then the copy, and its directory, get an ordered flush (the
//     directory a flush when the copy is on another device than the file). (A
//     run killed before sealing leaves a first block that is empty, whatever
//     the content: no content passes for a seal. A copy torn by a power cut
//     fails its checksum.)
//  5. The file gets its record at stage "recorded" (the seal's fields, and the
//     copy's path or the journal's content), then an ordered flush. Only now
//     may a byte of the file change. (From here on the file itself says it
//     may be half converted, to any later run whatever its TMPDIR.)
//  6. The file is looked at once more and left alone if another program has
//     changed its size or modification time. The record's stage becomes
//     "cutting"; then the file is cut to the new length and the converted
//     content written over it from the first byte that changes. (Bytes
//     appended meanwhile land after the converted content, as they came, and
//     stay.)
//  7. The file is flushed; its set-ID bits are settled by rule 10; only then
//     are the marker and the copy removed, and last the record, no removal
//     flushed. (A run killed as they go: the record shows the file finished,
//     8c, and the next run only clears; with the record gone first, it would
//     convert the file a second time, which changes lines that end in two CRs
//     and an LF. A record that a power cut brings back on a finished file: its
//     checksum shows the file finished. A run killed once the record is gone
//     has finished, and nothing shows that it ran: a run on the file converts
//     it again.)
//  8. A run that finds a record holds the lock of rule 1, so no run is live on
//     the file. Then:
//     a. at stage "copying", the file is untouched: the copy it names is
//        removed if it is a private copy made for the file, and the record
//        goes;
//     b. a journal on a file with a set-ID bit is refused: the file is left
//        exactly as it is, bits and record included (rule 10c);
//     c. at stage "cutting", a file of the new length or more, below the old
//        size unless the lengths are equal, that shows the record's checksum
//        from the first changed byte is finished: its set-ID bits are settled
//        from the copy sealed for it (refused, with the copy gone, when the
//        record says the file had bits that it lacks now), and the record
//        goes (and the copy, if it is the one sealed for it); looked at
//        apart only where the content of d cannot finish the file, or the
//        file cannot be written, since e shows it too;
//     d. otherwise the new content must come from the journal, or from the
//        copy: opened without following any symbolic link, looked at by
//        fstat before it is opened, on the file's own file system, locked
//        without waiting (a live run's is held), private, named for the
//        file's inode, with a seal equal to the record and naming the file,
//        and whole by its checksum; if not, the file is left as it is, exit 2
//        (a copy of root's or of the file's owner's is named, with the user
//        who finishes it). Where the place the record names holds none to
//        take, the copy of that name beside the file is taken, come with its
//        directory (mv d d2, a clone of the volume); one named for another
//        inode there, come with a file copied or moved with its record (cp
//        -a, mv to another file system), serves it only as g serves a file
//        put in another's place: of the same owner and readers, no set-ID
//        bit; it never counts as made for the file, and is left where the
//        file it was sealed for is on this file system, which may need it,
//        a record naming it being as easy to forge as to copy. Nothing else
//        that a record names is opened or removed. (A
//        record forged to name another file's copy; a record copied with
//        its file; a directory renamed, or moved, and a file put where its
//        copy was.)
//     e. the file's 512-byte blocks from the first changed byte up to the
//        new length L are compared with the new content and with the old
//        one, rebuilt exactly from the new and its map: each is new, old,
//        new then old (the copy runs front to back), or neither. From that,
//        the size against L and the old size S, whether the bytes from L to
//        S are old, and whether the file was modified since the record,
//        decide() (verdict.hpp) chooses. Not from the stage: a file system
//        without a journal can keep the cut and lose the stage written before
//        it. The cases, checked against every history that can bring the file
//        here (tests/history.hpp): a kill at each step, a power cut keeping
//        any part of what was written, bytes appended, an edit, a touch:
//        - a block that is neither, or a file shorter than L: an edit since;
//          refused, exit 2;
//        - L equal to S: there is nothing to cut, and what follows L was
//          appended; finished (all old: converted anew);
//        - exactly L long: cut; finished;
//        - modified last as the record says: neither cut nor appended to;
//          of size S with the old tail there, converted anew if all old,
//          else finished, cut included; any other, an edit: refused;
//        - modified since, nothing written: cut and then appended to, or never
//          cut and edited or touched; both fit and end differently: refused;
//        - modified since, blocks written: cut, since writing comes after the
//          cut; finished, what follows L kept as appended since. But where
//          the old end follows L and reaches S, it may be the end never cut
//          or the same bytes appended: refused.
//        Two histories stay out of reach: deleting exactly S - L bytes from
//        the end of a file not yet cut looks like the cut; and, after a power
//        cut that kept blocks written but lost the cut, an edit of the bytes
//        past L looks like bytes appended.
//     f. Every refusal's message ends with the way out (way_out.hpp): what
//        finishing and what converting the file as it stands would each keep
//        and lose, and for each one command that puts the choice on the file
//        itself, in an attribute that only its writers can set, then runs
//        lintrim. The next run carries it out: "anew" removes the record and
//        the copy made for the file, and converts it as it stands; "finish"
//        takes the verdict finish (finish_cut where the old end is there
//        whole, from L to S), from the journal or the copy, taken as in d.
//        No refusal writes a second whole file, and no command names any
//        file but the one the user named. (A refusal that leaves no way
//        forward; a way out turned by someone who can write a directory.)
//     g. A file with no record, beside which this user's marker names a
//        copy of this user's, sealed for another file, was put in the place
//        of one being rewritten (sed -i, mv), record and all, or took the
//        name of one moved aside, or came with its directory (cp -r, tar).
//        Holding that file's old content byte for byte (its backup), it is
//        converted as it stands; any other is refused, since it may lack
//        what only the copy holds: "finish" makes it the copy's content,
//        "anew" keeps what it holds. The copy goes with either only where no
//        other name can need it: the sealed file had one name, this is its
//        directory, and no other name there is that file, its record naming
//        the copy. "finish" is a way only for a file of the sealed file's
//        owner that no one may read who could not read the sealed file (its
//        mode and group are in the seal). Where the marker's path holds no
//        copy on the file's file system, the copy of that name beside the
//        file is the one, come with its directory; so too on a file system
//        without records, where no run makes markers and no choice can be
//        put on the file: the way out is told in words (finish where records
//        are kept, or remove the marker). A marker that names another file,
//        whose content waited in its own record, makes this one refused,
//        "anew" its only way: what it may lack went with that file. A copy
//        whose seal this version cannot read is never removed
//        on a marker's word: the file is refused, and "anew" keeps both. A
//        file finished from its record keeps its copy while another name's
//        marker beside it names the copy (mv f f~, a new f, then f~ run
//        first). (A rewrite lost silently to a program that renamed a new
//        file over its file; a copy removed on behalf of a file made from
//        the one moved aside, or linked elsewhere, or by another version;
//        root's copy of a private file written into one that another user
//        put in its place, or into its own world-readable file to which
//        another moved the marker; a directory copied or moved, marker and
//        copy along, converted short of its end.)
//     After a, c or e the run goes on as a fresh one over what follows L,
//     appended since, so that no byte is converted twice: the file ends as
//     one run would have left it, plus the appended bytes converted. A
//     finished file that a user runs lintrim on again is converted again.
//  9. Where the file system keeps no extended attributes there is no record,
//     and no rewrite in place: the whole converted file is written beside
//     the file, in its own directory (opened as in rule 3), as .lintrim.NAME,
//     given the file's owner, group and mode (set-ID bits included, which
//     rule 10 allows: every byte of it is this run's, written from what the
//     run read, into a file only it could write), flushed, and renamed over it,
//     the directory then flushed. A kill at any instant leaves the old file
//     or the new one, and at most a stray .lintrim.NAME that the next run on
//     the file removes. A file with more than one link is refused, as the
//     rename would part them, and so is one whose owner and group cannot be
//     given to the new file. What a stopped run left is removed by the next
//     run on a file of that name, also where root's run had given it the
//     file's owner, or another's entry held the name and a suffixed one was
//     taken; never one whose first bytes are a seal or zeros, a copy come
//     with its directory. (FAT and exFAT, which number files anew at each
//     mount and show one mode for all; ramfs; shares without attributes: no
//     copy found by name ever decides a file's content.)
// 10. Set-ID bits. Setting one vouches for every byte of the file, and a
//     writer of the file may write it whenever they like. So a run sets a bit
//     only if the file had it when the rewrite began (by the run's own fstat,
//     or the seal of its private copy), and only on a file whose whole
//     content, the bytes before the first change included, is at that moment
//     exactly the rewrite's result, compared byte by byte with that copy.
//     a. A run's writes keep the bits only with CAP_FSETID in the initial user
//        namespace, the only one where the kernel honours it (root of a
//        container's namespace has it there, to no effect), and its seal says
//        so. Bits found gone after writes that all kept them mean someone
//        else wrote the file: refused, exit 2, the bits left off. (A writer of
//        root's set-ID program writing it during root's run, or between an
//        interrupted run and the next.)
//     b. Otherwise, where the run's or the interrupted run's writes may have
//        cleared them, the run gives them back, then compares the file with
//        the copy, then looks at the bits again: a write after they were set
//        clears them by itself, and a write before shows in the comparison.
//        If either shows, the bits are taken off again: refused, exit 2. A
//        file that only lacks its last LF is copied for this before it gets
//        it, the copy named in a record at stage "copying". (A writer racing
//        the owner's run; a run blaming others for what its own writes did.)
//     c. No journal serves a file with a set-ID bit (rule 2), and one found on
//        such a file is refused (rule 8b). (A journal forged by a writer of
//        the file, which root's writes would leave under the bit.)
//     d. The bits are settled before the record goes (rule 7), so a run
//        stopped before that leaves them to the next run, which settles them
//        from the sealed copy (rule 8c). (The owner's bit lost to a kill.)
//     Failing to settle them is a failure: exit 2, the record and the copy
//     left for the next run.
// 11. A rewrite in place (roll.hpp). Where a copy would be made (rule 2) for
//     a file with no set-ID bit, the converted content goes over the file
//     itself from the front, a chunk at a time, and only the chunk waits
//     beside it: the run needs room for two chunks and the sums, not for the
//     file. Converted bytes never pass the input read, so what follows the
//     last chunk written is the old content, as it was.
//     a. The whole old content from the first changed byte on is seen to be
//        text before anything is written, as no byte may stop the rewrite
//        once begun. (A binary file whose first CR LF comes before its
//        first byte that text does not hold.)
//     b. The journal is placed, named, marked and sealed as a copy is (rules
//        3 and 4), its room reserved (ENOSPC then leaves the file as it was),
//        and the record at stage recorded names it (rule 5); then rule 6's
//        look.
//     c. Each chunk of input is read, and its converted bytes, whole blocks
//        of the grain (512 bytes, more for files over 1 GiB) that begin at a
//        multiple of it, the rest carried to the next chunk, go to one of
//        two areas of the journal by turns, with the sums of the chunk's
//        input blocks and a header in one of two slots by turns: where they
//        go, their sum, the checksum of everything written before them, the
//        conversion's state after them. Then an ordered flush of the
//        journal; only then are they written over the file, then an ordered
//        flush of it. (A power cut that tears a header or its chunk: the
//        header's check or the chunk's sum fails, and the header before,
//        whose chunk is on disk and whose area is untouched, is the newest.
//        A power cut that keeps any of a chunk's blocks written over the file:
//        its header says what they are, and they are written once more.)
//     d. After the last chunk, which ended at the end of the file, the file
//        is cut where its converted content ends and flushed; the record
//        goes to stage cutting with the new length and the checksum of the
//        content written, flushed; then rule 7, the record last. (Killed
//        after that: the record's checksum shows the file whole, journal or
//        none.)
//     e. A run that finds such a record takes the journal as rule 8d takes a
//        copy: only this file's own, private and sealed for it, finishes it;
//        any other is refused, "anew" its only way. From the newest whole
//        header, the file must show: the checksum of what was written
//        before the chunk; each block of the chunk its new or its old
//        bytes, by the chunk and the sums; after it, up to where the chunk's
//        input ended, the old bytes, or, past the last chunk, the cut and
//        bytes appended since. Then the chunk is written once more and the
//        rewrite goes on; what the run had not read, and bytes appended
//        since, are converted as they stand. A file that shows its old
//        content where the run read it, or no chunk written, is converted
//        anew; any other was edited: refused, "finish" then writes the
//        chunk and goes on, keeping what precedes it, offered only where
//        the file reaches where the chunk's input ended (after the last
//        chunk, its start): one cut short of it lost what was to follow.
//        A run that finishes the file records it whole (d) before its
//        journal goes. Out of reach: after the cut, bytes appended that
//        equal the old ones the cut took; and, where blocks are summed
//        larger than 512 bytes (files over 1 GiB), a block that a power
//        cut tore between its new and old sectors, refused, though "finish"
//        is right for it. (An edit, a backup restored by copying it over
//        the file; bytes appended, an edit of the part not yet read; a
//        file truncated; a run killed as it finishes another's rewrite.)
//     f. A file put in its place (a marker's, rule 8g) that shows its old
//        content where the run read it is converted as it stands; any other
//        is refused, "anew" its only way: what it may lack is in no copy.
#pragma once

#include "io.hpp"
#include "record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace lintrim {

// The byte of rule 1: far past the end of any file, so that the lock holds up
// no program that locks the content.
inline constexpr off_t run_lock_byte = size_limit;

// The identity of the file open as fd, whose fstat is st.
FileId file_id(int fd, const struct stat& st);

// The unit that the first bytes of the file open as fd announce; returns 0
// or the errno.
int file_unit(int fd, Unit& unit);

// The converted content of a rewrite from its first changed byte on,
// wherever it waits: in a copy, at the file's offsets past seal_block, or in
// memory, as a journal holds it; or, to check it, in the file itself.
struct Content {
    int copy = -1;
    std::string_view bytes;  // when there is no copy
    std::string_view map;    // the LossMap, when there is no copy
    off_t from = 0;          // the file offset of bytes' first
    off_t base = seal_block; // where the copy's content starts
    off_t map_at = 0;        // where the copy's LossMap starts

    // Reads n bytes of it at file offset at; returns 0, EIO if it ends
    // first, or the errno of a failure.
    int read(char* out, std::size_t n, off_t at) const;
    // Reads n bytes of its LossMap from byte at; the same returns.
    int read_map(char* out, std::size_t n, std::uint64_t at) const;
    // Writes len bytes of it from file offset at into the file fd, at the same
    // offsets; returns the side that failed, with its errno in err.
    Side write_to(int fd, off_t at, off_t len, int& err) const;
};

// A record that this run put on its file: removed, unchecked, when this goes,
// unless kept once the file may be part written. Before that, a record left
// by a run that gave up would only cost the next run a look.
class OwnRecord {
  public:
    OwnRecord() = default;
    OwnRecord(OwnRecord&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnRecord& operator=(OwnRecord&&) = delete;
    OwnRecord(const OwnRecord&) = delete;
    OwnRecord& operator=(const OwnRecord&) = delete;
    ~OwnRecord();

    // The file open as fd now carries this run's record.
    void set(int fd) { fd_ = fd; }
    // The record stays, whatever way the run ends.
    void keep() { fd_ = -1; }

  private:
    int fd_ = -1;
};

// Gives the copy its seal and flushes it and its directory (rule 4). Reports
// any failure and returns false.
bool seal(const TempFile& copy, const Rewrite& rw);

// Gives the file open as fd the record rec, with an ordered flush at stage
// recorded (rules 3, 5 and 6); returns 0 or the errno, after which the file
// carries no record of this rewrite if the flush failed.
int record(int fd, const Record& rec);

// Says, for a message, where the converted content of rec waits: in the
// record, or in the copy at the path copy.
std::string where_kept(const Record& rec, const std::string& copy);

// Rule 6 from the cut on, and rule 7's flush, for the file open as fd: cuts
// it to the new length if cut, writes content over it and flushes it.
// Returns the side that failed, with its errno in err.
Side put_in_place(int fd, const Rewrite& rw, const Content& content, bool cut, int& err);

// Rule 10 for the file at path, open as fd, that had the set-ID bits set_id
// when its rewrite began: whose whole content must now be the length bytes
// that the file ref holds from seal_block on (ref is only read where bits
// must be given back). kept_before: the writes of an interrupted run that
// this one finishes kept the bits (true where there was none). Reports and
// returns false when they cannot stay or be given back, leaving them off.
bool settle_set_id(const std::string& path, int fd, mode_t set_id, int ref, off_t length,
                   bool kept_before);

// Rule 7 after the flush: settles the set-ID bits against ref, then removes
// the file's record if recorded. Reports and returns false on failure.
bool complete(const std::string& path, int fd, mode_t set_id, int ref, off_t length, bool recorded,
              bool kept_before);

// What finish_interrupted found.
enum class Recovery {
    none,     // no interrupted rewrite of this file, or one that never touched it
    cleared,  // a record or copy outlived a rewrite that had finished
    finished, // an interrupted rewrite was finished, writing the file
    failed,   // reported: the run must stop
};

// Rule 8 for the file at path, open as fd with fstat st and locked:
// finishes or refuses what its record says was interrupted, or carries out
// the way out that its user chose. write_err, if not 0, is why the file cannot be written. Sets
// records to whether the file's file system keeps them, and converted to
// how many of its first bytes a finished rewrite converted (what follows
// them was appended since, and is not).
Recovery finish_interrupted(const std::string& path, int fd, const struct stat& st, int write_err,
                            bool& records, off_t& converted);

} // namespace lintrim
