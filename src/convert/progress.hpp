// What a long run shows of itself: on a terminal, once it has run for a
// second, how far it has got, on one line of standard error that it clears
// when done, or before a report. Nothing where standard error is not a
// terminal, so that scripts and logs see reports alone.
#pragma once

#include <string_view>
#include <sys/types.h>

namespace lintrim {

// The run is about the file at path; the clock starts now.
void progress_begin(std::string_view path);

// Shows that `what` ("converting") has done `done` of `total` bytes; cheap
// enough to call for every block.
void progress(std::string_view what, off_t done, off_t total);

// Clears the line, if one is shown.
void progress_clear();

} // namespace lintrim
