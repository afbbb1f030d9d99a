// A rewrite that goes over the file itself, from the front, chunk by chunk,
// each chunk kept first in a small journal file: no second copy of the file,
// and no more room than two chunks and a sum for each block of it. Its rules
// are rule 11 of recover.hpp.
#pragma once

#include "checksum.hpp"
#include "record.hpp"
#include "trim.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace lintrim {

// Where a rolling rewrite stands between two chunks.
struct Roll {
    std::size_t chunk = 0;  // input read between two flushes, a multiple of grain
    std::size_t grain = 0;  // the block that the journal sums, and that writes begin at
    std::uint64_t seq = 0;  // chunks journaled so far
    off_t in = 0;           // the next input byte
    off_t out = 0;          // where the next converted byte goes, a multiple of grain
    std::string carry;      // converted bytes not yet written, fewer than grain
    TrimState trim;         // the conversion's state at `in`
    bool ended = false;     // the old content is all converted: what follows passes as it came
    off_t ended_at = 0;     // where its converted content ends, once ended
    Checksum written;       // of the file from the grain of rw.from up to `out`
    std::uint64_t sums = 0; // block sums journaled, from the grain of rw.from on
    bool touched = false;   // a chunk was written over the file
};

// The start of a rolling rewrite rw of a file that lives in memory or not.
Roll roll_start(const Rewrite& rw, bool in_memory);

// Whether the rewrite rw goes over the file in place: where more than a
// chunk changes (a smaller change costs a copy no more room than a chunk,
// and fewer flushes), and the file is not of the largest.
bool rollable(const Rewrite& rw);

// The journal's size for r, reserved before it starts.
off_t journal_size(const Roll& r, const Rewrite& rw);

// Writes the file open as fd from r on to its end, by way of the journal
// open as journal, then cuts it where the converted content ends and flushes
// it. Returns 0 or the errno of a failure, in the journal if in_journal;
// after one, the journal holds what the next run needs.
int roll_on(int fd, const Rewrite& rw, int journal, Roll& r, bool& in_journal);

// What the file shows of an interrupted rolling rewrite.
enum class Rolled {
    untouched, // no chunk was written
    as_left,   // as the run left it: each block where it was written is new or old
    old,       // its old content, where the run had read it: restored since
    changed,   // anything else: edited since
};

// What an interrupted rolling rewrite left, as roll_back_in finds it.
struct Rollback {
    Rolled seen = Rolled::changed;
    Roll at;                 // where to go on from, once redo is written to end at at.out
    std::string redo;        // the newest whole chunk's converted bytes, to write once more
    bool cut = false;        // the file was cut already: what follows at.out came since
    bool finishable = false; // it reaches where the chunk's input ended (after the last
                             // chunk, its start), so that force may finish it
};

// Compares the file open as fd, whose fstat is st, with the newest whole
// chunk that the journal of rolling rewrite rw records, and where it fits
// (or force, where finishable), fills in all of found. Nothing is written.
// Returns 0 or the errno, in the journal if in_journal.
int roll_back_in(int fd, const struct stat& st, const Rewrite& rw, int journal, bool force,
                 Rollback& found, bool& in_journal);

// Sets whole to whether the file open as fd, whose fstat is st, holds what
// the record of a finished rewrite in place rw says: rw.sum over its bytes
// from the grain of rw.from up to rw.length. Returns 0 or the errno.
int roll_whole(int fd, const struct stat& st, const Rewrite& rw, bool& whole);

// Whether the rewrite in place a, as its journal's seal states it, is b,
// which its record states, whose length and sum are known once it is done.
bool same_roll(const Rewrite& a, const Rewrite& b);

} // namespace lintrim
