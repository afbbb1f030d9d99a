// The line-ending rule, applied to a stream fed block by block, and the scan
// that finds where it first changes one. Pure: no files, no system calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace lintrim {

inline constexpr char CR = '\r';
inline constexpr char LF = '\n';

// What a stream is made of: bytes, or the 16- or 32-bit code units of
// UTF-16 or UTF-32 in either byte order, which a byte-order mark announces.
// The rule is the same for all: the unit CR before the unit LF goes.
enum class Unit : std::uint8_t { byte, utf16le, utf16be, utf32le, utf32be };
inline constexpr Unit last_unit = Unit::utf32be;

// How many bytes a unit takes.
std::size_t width(Unit u);

// The bytes of the unit CR, and of the unit LF.
std::string_view cr_unit(Unit u);
std::string_view lf_unit(Unit u);

// The unit that a stream's first bytes (up to four) announce: UTF-32's marks
// are looked for first, since the little-endian one begins with UTF-16's.
// Without a mark, bytes.
Unit unit_of(std::string_view head);

// The name of the unit, for messages: "UTF-16LE".
std::string_view unit_name(Unit u);

// Whether text holds the byte b: all but NUL and the control bytes that no
// text uses (BEL, BS, TAB, LF, VT, FF, CR and ESC are used). Of some 39,000
// text files of a Debian system, each such byte stood in six at most; a
// binary file without a NUL (compressed data, images in a PDF) holds one
// within its first bytes.
constexpr bool text_byte(unsigned char b) {
    return b >= 0x20 || (b >= 7 && b <= 13) || b == 0x1b;
}

// The room beyond a block's own size that trim_line_end may write into.
inline constexpr std::size_t trim_slack = 16;

// What a block boundary leaves undecided between two calls of trim_line_end.
struct TrimState {
    Unit unit = Unit::byte;
    // CRs seen last and not yet written: at most two, since a run of CRs
    // loses at most two of its members (two at end of file, one before LF).
    unsigned pending_cr = 0;
    // The last unit fed was not LF, so end of file must add one.
    bool line_open = false;
    // The last block fed had an LF with no CR right before it (or, rarely,
    // may have had one): only then must its line ends be looked at one by
    // one to say which LFs lost a CR.
    bool kept_lf = false;
    // Bytes: where the last block fed has its first byte that text does not
    // hold (text_byte), or npos. Such a stream is not text.
    std::size_t foreign = std::string_view::npos;
    // Wider units: the first bytes of a unit that the last block ended in the
    // middle of. Left over at end of file, the stream is not whole units.
    std::array<char, 4> part{};
    unsigned part_size = 0;
    bool begun = false; // wider units: a whole one was fed
};

// Converts the next block of the stream into out, which must have room for
// block.size() + trim_slack bytes, and returns the number of bytes written.
std::size_t trim_line_end(TrimState& state, std::string_view block, char* out);

// trim_line_end, noting in map which LFs of the block lost a CR.
class LossMap;
std::size_t trim_line_end(TrimState& state, std::string_view block, char* out, LossMap& map);

// Ends the stream: writes the LF a last unterminated line needs into out and
// returns the number of bytes written (0, or the width of a unit). A torn
// last unit (state.part_size) is left out: the caller refuses such a stream.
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
    // Notes the LFs of block, whole units of the stream before conversion:
    // one lost a CR if the unit before it is one (cr_before: the unit before
    // the block).
    void add_block(std::string_view block, bool cr_before, Unit unit = Unit::byte);
    // Completes the last run.
    void finish();
    // The map's bytes since the last take, to be stored in order.
    std::string take();
    // The same into `into`, whose room the map keeps for what follows: a map
    // taken a block at a time then asks for no new memory.
    void take(std::string& into);
    // How many bytes take would give now.
    std::size_t size() const { return used_; }

  private:
    // Room for n more bytes after the used ones.
    char* room(std::size_t n);
    void put(std::uint64_t run);
    std::string bytes_; // the first used_ of them are the map's
    std::size_t used_ = 0;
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
    // What is left of the current run, taken at once: how many LFs, all of
    // the kind left in lost; 0 where next() would give nullopt.
    std::uint64_t take_run(bool& lost);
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

// Writes into out, which has room for three units, what the converted unit
// at c stood for before conversion, and returns how many bytes that is, or
// -1 when map (a LossMapReader, or what reads like one) ends first. last: c
// is the last unit of the converted stream, whose LF conversion added
// (lf_added) after crs_at_end CRs it dropped.
template <class Map>
int unconvert(const char* c, Unit u, bool last, bool lf_added, unsigned crs_at_end, Map& map,
              char* out) {
    const std::string_view lf = lf_unit(u);
    const std::size_t w = lf.size();
    if (std::string_view(c, w) != lf) {
        for (std::size_t i = 0; i < w; ++i)
            out[i] = c[i];
        return static_cast<int>(w);
    }
    const std::string_view cr = cr_unit(u);
    if (last && lf_added) {
        for (unsigned i = 0; i < crs_at_end; ++i)
            cr.copy(out + i * w, w);
        return static_cast<int>(crs_at_end * w);
    }
    const std::optional<bool> lost = map.next();
    if (!lost) return -1;
    if (*lost) out += cr.copy(out, w);
    lf.copy(out, w);
    return static_cast<int>(*lost ? 2 * w : w);
}

// Where bytes hold their first byte that text does not hold (text_byte), or
// npos.
std::size_t first_foreign(std::string_view bytes);

// How many LF units whole units of text hold.
std::uint64_t count_lf(std::string_view text, Unit u);

// What the conversion must do to a file, found by reading it once.
struct Plan {
    enum class Kind {
        none,      // the file is already converted
        append_lf, // only the LF of the last line is missing
        rewrite,   // the content from `from` on changes
        not_text,  // bytes with one that text does not hold at `from`: left as it is
        torn,      // the units of its mark, with a torn last one at `from`
    };
    Kind kind = Kind::none;
    // Length of the prefix that the conversion leaves as it is.
    off_t from = 0;
    unsigned char byte = 0; // not_text: the byte at `from`
};

// Finds the first place where the conversion changes a stream, fed block by
// block; bytes before it are identical in the input and the output. A byte
// that text does not hold, in a stream of bytes, ends the scan: such a
// stream is not text.
class ChangeScan {
  public:
    explicit ChangeScan(Unit unit = Unit::byte) : unit_(unit) {}
    // Feeds the next block; returns true once the plan is known, after which
    // feeding more is unnecessary.
    bool feed(std::string_view block);
    // Ends the stream (or the scan, once feed returned true) with the plan.
    Plan finish() const;

  private:
    bool feed_bytes(std::string_view block);
    bool feed_units(std::string_view units);

    Unit unit_;
    off_t offset_ = 0;         // bytes fed so far, whole units
    unsigned trailing_cr_ = 0; // CRs at the end of what was fed, counted up to 2
    bool last_cr_ = false;     // the last unit fed is CR
    bool last_lf_ = true;      // the last unit fed is LF, or nothing was fed
    std::optional<off_t> change_;
    std::optional<off_t> foreign_;
    unsigned char foreign_byte_ = 0;
    std::array<char, 4> part_{}; // a unit torn between blocks
    unsigned part_size_ = 0;
};

} // namespace lintrim
