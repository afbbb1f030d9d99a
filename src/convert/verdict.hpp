// What a run does with a rewrite that an earlier run left unfinished, decided
// from what the file shows. Pure: no files, no system calls.
#pragma once

#include "record.hpp"

namespace lintrim {

// The file's size against the rewrite's new length L and old size S.
enum class SizeClass {
    below_new, // shorter than L
    below_old, // at least L, shorter than S
    old,       // S
    grown,     // longer than S
};

// What the file's 512-byte blocks from the first changed byte up to L hold,
// against the new content and the old one (rebuilt exactly from the new).
enum class BlockClass {
    all_old, // each the old content
    all_new, // each the new content
    mixed,   // each old, new, or new then old (the copy runs front to back)
    changed, // one at least none of these: written by someone else
};

// What the file shows of an unfinished rewrite.
struct Evidence {
    Stage stage = Stage::recorded;
    bool equal_lengths = false; // L == S: cutting changes nothing
    SizeClass size = SizeClass::old;
    BlockClass blocks = BlockClass::all_old;
    bool tail_old = false;  // from L up to S, the file holds the old content
    bool untouched = false; // modified as last when the rewrite was recorded
};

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

} // namespace lintrim
