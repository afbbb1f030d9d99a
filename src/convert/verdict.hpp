// What a run does with a rewrite that an earlier run left unfinished, decided
// from what the file shows. Pure: no files, no system calls.
#pragma once

#include "record.hpp"

#include <string_view>
#include <sys/types.h>

namespace lintrim {

// The file's size against the rewrite's new length L and old size S.
enum class SizeClass {
    below_new,  // shorter than L
    new_length, // L, where L is shorter than S
    below_old,  // longer than L, shorter than S
    old,        // S
    grown,      // longer than S
};

// What the file's 512-byte blocks from the first changed byte up to L hold,
// against the new content and the old one (rebuilt exactly from the new).
enum class BlockClass {
    all_old, // each the old content
    all_new, // each the new content
    mixed,   // each old, new, or new then old (the copy runs front to back)
    changed, // one at least none of these: written by someone else
};

// What the file holds from the first changed byte on, told piece by piece.
struct Blocks {
    bool known = true;     // each block is new, old, or new then old
    bool all_old = true;   // each is old
    bool all_new = true;   // each is new
    bool tail_old = true;  // from L up to S, the file holds the old content
    off_t edited_from = 0; // the first byte of the first block that is none of those
    off_t edited_to = 0;   // the end of the last one, or 0

    // Notes the file's bytes at offset at, beside the new content's and the
    // old content's there: wholly before L (length), or wholly from it on,
    // where only the old content (was) counts.
    void note(std::string_view file, std::string_view now, std::string_view was, off_t at,
              off_t length);
};

// What the file shows of an unfinished rewrite. Not its record's stage: a
// file system without a journal can keep the cut and lose the stage that
// came before it.
struct Evidence {
    bool equal_lengths = false; // L == S: cutting changes nothing
    SizeClass size = SizeClass::old;
    BlockClass blocks = BlockClass::all_old;
    bool tail_old = false;  // from L up to S, the file holds the old content
    bool untouched = false; // modified as last when the rewrite was recorded

    bool operator==(const Evidence&) const = default;
};

// The evidence of a file of the given size, whose blocks up to min(size, S)
// were noted in b (none when it is shorter than L).
Evidence evidence_of(const Rewrite& rw, off_t size, bool untouched, const Blocks& b);

enum class Verdict {
    anew,       // the rewrite never touched the file: its record goes, and it
                // is converted as if by a fresh run
    cleared,    // finished: only the record outlived it
    finish,     // the rest of the new content is written; what follows L stays
    finish_cut, // the file is cut to L, and the rest written
    changed,    // written by someone else since: left as it is
    unsure,     // two histories fit the bytes and want different endings: left as it is
};

// The verdict of rule 8e.
Verdict decide(const Evidence& e);

// The verdict for a file that another program put in the place of one whose
// rewrite was interrupted, whose bytes before the first changed one are the
// old ones or not (prefix_old): anew where it holds the old content byte for
// byte (a backup restored by renaming it over the file), else unsure, since
// it may lack what only the copy holds.
Verdict decide_replaced(const Evidence& e, bool prefix_old);

} // namespace lintrim
