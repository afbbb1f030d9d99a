// The line-ending rule, applied to a stream fed block by block, and the scan
// that finds where it first changes one. Pure: no files, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
    // The last block fed had an LF with no CR right before it (or, rarely,
    // may have had one): only then must its line ends be looked at one by
    // one to say which LFs lost a CR.
    bool kept_lf = false;
};

// Converts the next block of the stream into out, which must have room for
// block.size() + 2 bytes, and returns the number of bytes written.
std::size_t trim_line_end(TrimState& state, std::string_view block, char* out);

// trim_line_end, noting in map which LFs of the block lost a CR.
class LossMap;
std::size_t trim_line_end(TrimState& state, std::string_view block, char* out, LossMap& map);

// Ends the stream: writes the LF a last unterminated line needs into out and
// returns the number of bytes written (0 or 1).
std::size_t trim_finish(TrimState& state, char* out);

// Which LFs of the converted stream lost the CR before them, so that the
// stream before conversion can be rebuilt exactly from it: runs of LFs that
// lost one and of LFs that had none, alternately, starting with the first
// kind (that run maybe empty), each run's length a LEB128 number. A file
// whose lines all end alike takes one number.
class LossMap {
  public:
    // Notes count more LFs, which all lost a CR, or all had none.
    void add(bool lost, std::uint64_t count);
    // Notes the LFs of block, a piece of the stream before conversion: one
    // lost a CR if the byte before it is one (cr_before: the byte before
    // the block).
    void add_block(std::string_view block, bool cr_before);
    // Completes the last run.
    void finish();
    // The map's bytes since the last take, to be stored in order.
    std::string take();

  private:
    void put(std::uint64_t run);
    std::string bytes_;
    bool lost_ = true; // the kind of the open run
    std::uint64_t run_ = 0;
};

// Reads a LossMap fed in pieces, LF by LF.
class LossMapReader {
  public:
    // Feeds the map's next bytes.
    void feed(std::string_view bytes);
    // Whether the next LF lost a CR; nullopt once the bytes fed so far are
    // used up, or do not read as a map (then for good: bad()).
    std::optional<bool> next();
    // Whether the bytes fed are used up exactly, the last run included.
    bool done();
    bool bad() const { return bad_; }

  private:
    std::string bytes_;
    bool bad_ = false;
    std::size_t at_ = 0;
    bool lost_ = false; // the kind of the current run
    bool first_ = true;
    std::uint64_t left_ = 0; // LFs left in the current run
};

// Writes into out, which has room for three bytes, what the converted byte c
// stood for before conversion, and returns how many bytes that is, or -1
// when map (a LossMapReader, or what reads like one) ends first. last: c is
// the last byte of the converted stream, whose LF conversion added
// (lf_added) after crs_at_end CRs it dropped.
template <class Map>
int unconvert(char c, bool last, bool lf_added, unsigned crs_at_end, Map& map, char* out) {
    if (c != LF) {
        *out = c;
        return 1;
    }
    if (last && lf_added) {
        for (unsigned i = 0; i < crs_at_end; ++i)
            out[i] = CR;
        return static_cast<int>(crs_at_end);
    }
    const std::optional<bool> lost = map.next();
    if (!lost) return -1;
    if (*lost) *out++ = CR;
    *out = LF;
    return *lost ? 2 : 1;
}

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
