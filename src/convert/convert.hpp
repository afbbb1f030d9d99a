// The conversion of one file in place: the trimming rule (trim.hpp) run over
// it into a converted copy, and the copy put in place of it by the rules that
// let an interrupted run be finished (recover.hpp).
#pragma once

#include "io.hpp"
#include "places.hpp"
#include "recover.hpp"
#include "roll.hpp"
#include "trim.hpp"

#include <optional>
#include <string>
#include <sys/stat.h>

namespace lintrim {

// The input file, opened once and locked, with its converted content waiting
// beside it.
struct Conversion {
    Fd input;               // the input: for reading, and for writing unless the plan is none
    Plan plan;              // what must change
    struct stat before {};  // the input's state when it was read, to notice writers
    bool records = false;   // whether its file system keeps records of rewrites
    Record rec;             // the rewrite: a journal's content, or the copy's path
    TempFile temp;          // the copy, when the content does not wait in a journal; without
                            // records, the converted file that replaces the input
    std::string name;       // without records, the input's name in its directory
    OwnRecord mark;         // the record this run put on the input
    OwnMarker marker;       // the marker beside it, for its copy
    bool recovered = false; // an interrupted rewrite of it was finished first
    Roll roll;              // where a rewrite in place by chunks stands
};

// Opens and locks the file at path, finishes or refuses a rewrite of it that
// was interrupted, works out what the conversion changes and, when content
// changes, converts it: into memory when it may wait in a journal, else into
// a new copy in TMPDIR, sealed and flushed. Reports any failure and returns
// nullopt.
std::optional<Conversion> convert_to_temp(const std::string& path);

// Puts the converted content in place of the input (same inode), flushed to
// disk, then removes the temporary file, and checks that the path still names
// the file; reports any failure and returns false.
bool replace_input(const std::string& path, Conversion& conversion);

} // namespace lintrim
