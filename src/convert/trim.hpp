// The line-ending rule, applied to a stream fed block by block, and the scan
// that finds where it first changes one. Pure: no files, no system calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace lintrim {

inline constexpr char CR = '\r';
inline constexpr char LF = '\n';

// What a block boundary leaves undecided between two calls of trim_line_end.
struct TrimState {
    // CRs seen last and not yet written: at most two, since a run of CRs
    // loses at most two of its members (two at end of file, one before LF).
    unsigned pending_cr = 0;
    // The last byte fed was not LF, so end of file must add one.
    bool line_open = false;
};

// Converts the next block of the stream into out, which must have room for
// block.size() + 2 bytes, and returns the number of bytes written.
std::size_t trim_line_end(TrimState& state, std::string_view block, char* out);

// Ends the stream: writes the LF a last unterminated line needs into out and
// returns the number of bytes written (0 or 1).
std::size_t trim_finish(TrimState& state, char* out);

// What the conversion must do to a file, found by reading it once.
struct Plan {
    enum class Kind {
        none,      // the file is already converted
        append_lf, // only the LF of the last line is missing
        rewrite,   // the content from `from` on changes
    };
    Kind kind = Kind::none;
    // Length of the prefix that the conversion leaves as it is.
    off_t from = 0;
};

// Finds the first place where the conversion changes a stream, fed block by
// block; bytes before it are identical in the input and the output.
class ChangeScan {
  public:
    // Feeds the next block; returns true once the first change is known, after
    // which feeding more is unnecessary.
    bool feed(std::string_view block);
    // Ends the stream (or the scan, once feed returned true) with the plan.
    Plan finish() const;

  private:
    off_t offset_ = 0;         // bytes fed so far
    unsigned trailing_cr_ = 0; // CRs at the end of what was fed, counted up to 2
    char last_ = LF;           // last byte fed; LF for an empty stream
    std::optional<off_t> change_;
};

} // namespace lintrim
