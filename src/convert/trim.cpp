#include "trim.hpp"

#include "cpu.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
#include <emmintrin.h>
#endif
#if defined(LINTRIM_HAVE_AVX2_DISPATCH) && !defined(LINTRIM_PORTABLE)
#include <immintrin.h>
#endif

namespace lintrim {

namespace {

// Writes the part of a run of `run` CRs that the byte after it lets go:
// before LF the last CR goes, before any other byte none does.
char* emit_run(char* out, std::size_t run, char next) {
    std::size_t keep = next == LF ? run - 1 : run;
    std::memset(out, CR, keep);
    return out + keep;
}

// Writes the CRs of a run that reaches the end of the block, except the last
// two, which only the next block (or end of file) can decide.
char* hold_run(TrimState& state, char* out, std::size_t run) {
    std::size_t held = std::min<std::size_t>(run, 2);
    std::memset(out, CR, run - held);
    state.pending_cr = static_cast<unsigned>(held);
    return out + (run - held);
}

// Whether a scan stops at the byte c: at one that text does not hold, and,
// with at_cr, at CR.
bool stops(char c, bool at_cr) {
    return (at_cr && c == CR) || !text_byte(static_cast<unsigned char>(c));
}

// The steps below move p on by 64 bytes while none of them can stop a scan,
// and leave it at the first step that may, or where fewer than 64 bytes are
// left. With its bit 3 flipped, every control byte but BEL that text uses
// (BS to CR) is below 6, CR is 5, and every other byte below 32 lies in
// [6, 31]: so a byte may stop a scan if, flipped, it lies in [first, 31],
// first being 5 to stop at CR and 6 not to. BEL and ESC may too, and are
// sorted out a byte at a time; both are rare in text. One range costs the
// scan three instructions a vector; a second, for DEL, would cost it two more,
// a tenth of the time of a run over a file with nothing to change.

#if defined(LINTRIM_HAVE_AVX2_DISPATCH) && !defined(LINTRIM_PORTABLE)
__attribute__((target("avx2"))) const char* skip_avx2(const char* p, const char* end, char first) {
    const __m256i bit3 = _mm256_set1_epi8(8);
    const __m256i from = _mm256_set1_epi8(first);
    const __m256i span = _mm256_set1_epi8(static_cast<char>(31 - first));
    // Lambdas would not inherit the target, so the two halves are written out.
    for (; end - p >= 64; p += 64) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i a = _mm256_sub_epi8(_mm256_xor_si256(x, bit3), from);
        const __m256i b = _mm256_sub_epi8(_mm256_xor_si256(y, bit3), from);
        // Zero where a byte may stop it.
        const __m256i m = _mm256_subs_epu8(_mm256_min_epu8(a, b), span);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())) != 0) break;
    }
    return p;
}
#endif

#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
// Each byte of x less first, flipped as said above: at most 31 - first where
// the byte may stop a scan.
__m128i flipped(__m128i x, char first) {
    return _mm_sub_epi8(_mm_xor_si128(x, _mm_set1_epi8(8)), _mm_set1_epi8(first));
}
#endif

const char* skip(const char* p, const char* end, char first) {
#if defined(LINTRIM_HAVE_AVX2_DISPATCH) && !defined(LINTRIM_PORTABLE)
    if (avx2_for(end - p)) return skip_avx2(p, end, first);
#endif
#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
    const auto load = [first](const char* q) {
        return flipped(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), first);
    };
    for (; end - p >= 64; p += 64) {
        const __m128i m = _mm_min_epu8(_mm_min_epu8(load(p), load(p + 16)),
                                       _mm_min_epu8(load(p + 32), load(p + 48)));
        const __m128i over = _mm_subs_epu8(m, _mm_set1_epi8(static_cast<char>(31 - first)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0) break;
    }
#else
    // Eight bytes a word, by the bit trick for "a byte between m and n"
    // (exact for n up to 128).
    constexpr std::uint64_t ones = ~std::uint64_t{0} / 255;
    const std::uint64_t m = static_cast<unsigned char>(first) - 1U;
    for (; end - p >= 64; p += 64) {
        std::uint64_t any = 0;
        for (int i = 0; i < 8; ++i) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + 8 * i, 8);
            w ^= ones * 8;
            const std::uint64_t x = w & ones * 127;
            any |= (ones * (127 + 32) - x) & ~w & (x + ones * (127 - m)) & ones * 128;
        }
        if (any != 0) break;
    }
#endif
    return p;
}

// The first byte in [p, end) that stops a scan (see stops), or nullptr.
const char* find_stop(const char* p, const char* end, bool at_cr) {
    for (;;) {
        p = skip(p, end, at_cr ? 5 : 6);
        for (const char* const step_end = std::min(p + 64, end); p < step_end; ++p)
            if (stops(*p, at_cr)) return p;
        if (p == end) return nullptr;
    }
}

// Copies from p towards end, dropping every CR that is directly followed by
// LF, sixteen bytes at a time while at least 33 bytes remain; returns how far
// it got in the input and the output. Away from the end of the stream,
// dropping exactly those CRs is the whole rule. Sets kept if an LF after p
// that it passed had no CR before it, and foreign if a byte it passed may
// be one that text does not hold (skip says which may).
std::pair<const char*, char*> drop_cr_before_lf(const char* p, const char* end, char* o, bool& kept,
                                                bool& foreign) {
#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i lf = _mm_set1_epi8(LF);
    // The input advances by a fixed sixteen bytes whatever it holds, and a
    // block with one line end (the common case) takes no branch, so lines of
    // random length cost neither mispredictions nor a chain of dependent loads.
    // The stores may reach 32 bytes past o; as the output never runs ahead of
    // the input by more than the two held CRs, that stays inside the room the
    // caller gives.
    const __m128i zero = _mm_setzero_si128();
    __m128i lf_alone = zero;
    __m128i maybe = _mm_set1_epi8(-1); // the least of the bytes flipped (skip)
    for (; end - p >= 33; p += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        maybe = _mm_min_epu8(maybe, flipped(here, 6));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i crs = _mm_cmpeq_epi8(here, cr);
        const __m128i lfs = _mm_cmpeq_epi8(next, lf);
        auto drop = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(crs, lfs)));
        // Each of the next sixteen bytes that is an LF without a CR before it,
        // gathered in a register and looked at once the loop is done.
        lf_alone = _mm_or_si128(lf_alone, _mm_andnot_si128(crs, lfs));
        if ((drop & (drop - 1)) != 0) {
            // Two or more line ends in sixteen bytes: rare enough to go by byte.
            for (int i = 0; i < 16; ++i)
                if ((drop >> i & 1U) == 0) *o++ = p[i];
            continue;
        }
        // The bytes before the dropped CR, then those after it; with nothing
        // to drop the second store lands past the sixteen bytes and is
        // overwritten next time round.
        int at = __builtin_ctz(drop | 1U << 16); // 16 when there is nothing to drop
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), here);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1)));
        o += 16 - static_cast<int>(drop != 0);
    }
    kept = kept || _mm_movemask_epi8(lf_alone) != 0;
    foreign = foreign ||
              _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(maybe, _mm_set1_epi8(25)), zero)) != 0;
#else
    (void)end, (void)kept, (void)foreign;
#endif
    return {p, o};
}

// The units wider than a byte, W bytes each in the byte order BE says, and
// bytes too where no speed is needed: what a unit's bytes read as, and where
// the next unit of a code is.
template <std::size_t W, bool BE>
struct Units {
    static constexpr std::size_t w = W;
    static std::uint32_t value(const char* p) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < W; ++i)
            v = v << 8 | static_cast<unsigned char>(p[BE ? i : W - 1 - i]);
        return v;
    }
    static bool is(const char* p, char code) {
        return value(p) == static_cast<std::uint32_t>(code);
    }
    // The first unit from p on that is code, or end; [p, end) is whole units.
    // Hops from one byte of that value to the next, as text has few.
    static const char* find(const char* p, const char* end, char code) {
        constexpr std::size_t at = BE ? W - 1 : 0; // where in a unit its code's byte is
        for (const char* q = p + at; q < end;) {
            const auto* hit =
                static_cast<const char*>(std::memchr(q, code, static_cast<std::size_t>(end - q)));
            if (hit == nullptr) break;
            const char* unit = hit - at;
            if (static_cast<std::size_t>(unit - p) % W == 0 && is(unit, code)) return unit;
            q = hit + 1;
        }
        return end;
    }
};

constexpr std::uint32_t byte_order_mark = 0xFEFF;

// Calls f with the Units of u.
template <class F>
decltype(auto) with_units(Unit u, F&& f) {
    switch (u) {
    case Unit::utf16le:
        return f(Units<2, false>{});
    case Unit::utf16be:
        return f(Units<2, true>{});
    case Unit::utf32le:
        return f(Units<4, false>{});
    case Unit::utf32be:
        return f(Units<4, true>{});
    case Unit::byte:
        break;
    }
    return f(Units<1, false>{});
}

// The rule over [p, end), whole units, into out: the plain loop of the
// bytes' last stretch, a unit at a time.
template <class U>
std::size_t trim_span(TrimState& s, const char* p, const char* end, char* out) {
    constexpr std::size_t W = U::w;
    if (p == end) return 0;
    const std::string_view cr = cr_unit(s.unit);
    char* o = out;
    const auto crs = [&](std::size_t n) {
        for (; n > 0; --n)
            o += cr.copy(o, W);
    };
    const auto run_end = [end](const char* q) {
        while (q < end && U::is(q, CR))
            q += W;
        return q;
    };
    // A run of CRs reaching the end keeps its last two for the next block to
    // decide; before LF it loses one, before anything else none.
    const auto hold = [&](std::size_t run) {
        const std::size_t held = std::min<std::size_t>(run, 2);
        crs(run - held);
        s.pending_cr = static_cast<unsigned>(held);
    };
    if (s.pending_cr > 0) {
        const char* q = run_end(p);
        const std::size_t run = s.pending_cr + static_cast<std::size_t>(q - p) / W;
        s.pending_cr = 0;
        if (q == end) {
            hold(run);
            s.line_open = true;
            return static_cast<std::size_t>(o - out);
        }
        crs(U::is(q, LF) ? run - 1 : run);
        p = q;
    }
    while (p < end) {
        const char* at = U::find(p, end, CR);
        std::memcpy(o, p, static_cast<std::size_t>(at - p));
        o += at - p;
        if (at == end) break;
        const char* q = run_end(at);
        const std::size_t run = static_cast<std::size_t>(q - at) / W;
        if (q == end) {
            hold(run);
            break;
        }
        crs(U::is(q, LF) ? run - 1 : run);
        p = q;
    }
    s.line_open = !U::is(end - W, LF);
    return static_cast<std::size_t>(o - out);
}

// Feeds f the whole units of block, in one or two spans: first the unit that
// part (of part_size bytes) began and block ends, if it does; keeps in part
// what block leaves of a unit.
template <class F>
void whole_units(std::size_t w, std::array<char, 4>& part, unsigned& part_size,
                 std::string_view block, F&& f) {
    if (part_size > 0) {
        const std::size_t take = std::min(w - part_size, block.size());
        block.copy(part.data() + part_size, take);
        part_size += static_cast<unsigned>(take);
        block.remove_prefix(take);
        if (part_size < w) return;
        part_size = 0;
        const std::array<char, 4> unit = part;
        if (!f(std::string_view(unit.data(), w))) return;
    }
    const std::size_t whole = block.size() / w * w;
    if (!f(block.substr(0, whole))) return;
    part_size = static_cast<unsigned>(block.copy(part.data(), block.size() - whole, whole));
}

// The rule for units wider than a byte; map, if given, hears of every LF.
template <class U>
std::size_t trim_units(TrimState& s, std::string_view block, char* out, LossMap* map) {
    std::size_t n = 0;
    whole_units(U::w, s.part, s.part_size, block, [&](std::string_view units) {
        if (units.empty()) return true;
        if (map != nullptr) map->add_block(units, s.pending_cr > 0, s.unit);
        // A stream that is only its byte-order mark is as empty as one
        // without: the mark begins no line.
        const bool mark_alone =
            !s.begun && units.size() == U::w && U::value(units.data()) == byte_order_mark;
        s.begun = true;
        n += trim_span<U>(s, units.data(), units.data() + units.size(), out + n);
        if (mark_alone) s.line_open = false;
        return true;
    });
    return n;
}

// The rule for bytes: vector loops where they can go, plain loops elsewhere.
std::size_t trim_bytes(TrimState& state, std::string_view block, char* out) {
    state.kept_lf = false;
    state.foreign = std::string_view::npos;
    if (block.empty()) return 0;
    const char* p = block.data();
    const char* const end = p + block.size();
    char* o = out;
    const bool cr_before = state.pending_cr > 0;

    if (state.pending_cr > 0) {
        const char* q = p;
        while (q < end && *q == CR)
            ++q;
        std::size_t run = state.pending_cr + static_cast<std::size_t>(q - p);
        state.pending_cr = 0;
        if (q == end) {
            state.line_open = true;
            return static_cast<std::size_t>(hold_run(state, o, run) - out);
        }
        o = emit_run(o, run, *q);
        p = q;
    }

    // Whether the LF at lf, if it is one, had no CR before it.
    auto alone = [&](const char* lf) {
        return *lf == LF && (lf == block.data() ? !cr_before : lf[-1] != CR);
    };
    const char* vector_from = p;
    bool foreign = false;
    std::tie(p, o) = drop_cr_before_lf(p, end, o, state.kept_lf, foreign);
    // The vector loop looks at the bytes after each it passes: not its first.
    if (vector_from < p && alone(vector_from)) state.kept_lf = true;
    // Line ends and NULs past what the vector loop looked at: the last bytes, or all.
    for (const char* lf = p; !state.kept_lf;) {
        lf = static_cast<const char*>(std::memchr(lf, LF, static_cast<std::size_t>(end - lf)));
        if (lf == nullptr) break;
        state.kept_lf = alone(lf++);
    }
    if (const char* at = find_stop(foreign ? block.data() : p, end, false); at != nullptr)
        state.foreign = static_cast<std::size_t>(at - block.data());
    // The last bytes, where a run of CRs may reach the end of the block; most
    // bytes are copied unchanged, so the loop jumps from CR to CR.
    while (p < end) {
        const char* cr = static_cast<const char*>(std::memchr(p, CR, end - p));
        if (cr == nullptr) {
            std::memcpy(o, p, end - p);
            o += end - p;
            break;
        }
        std::memcpy(o, p, cr - p);
        o += cr - p;
        const char* q = cr;
        while (q < end && *q == CR)
            ++q;
        if (q == end) {
            o = hold_run(state, o, static_cast<std::size_t>(q - cr));
            break;
        }
        o = emit_run(o, static_cast<std::size_t>(q - cr), *q);
        p = q;
    }
    state.line_open = end[-1] != LF;
    return static_cast<std::size_t>(o - out);
}

struct Codes {
    std::string_view cr, lf, name;
};

const Codes& codes(Unit u) {
    using namespace std::string_view_literals;
    static const Codes all[] = {
        {"\r"sv, "\n"sv, "bytes"sv},
        {"\r\0"sv, "\n\0"sv, "UTF-16LE"sv},
        {"\0\r"sv, "\0\n"sv, "UTF-16BE"sv},
        {"\r\0\0\0"sv, "\n\0\0\0"sv, "UTF-32LE"sv},
        {"\0\0\0\r"sv, "\0\0\0\n"sv, "UTF-32BE"sv},
    };
    return all[static_cast<std::size_t>(u)];
}

} // namespace

std::size_t width(Unit u) {
    return codes(u).cr.size();
}

std::string_view cr_unit(Unit u) {
    return codes(u).cr;
}

std::string_view lf_unit(Unit u) {
    return codes(u).lf;
}

std::string_view unit_name(Unit u) {
    return codes(u).name;
}

Unit unit_of(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.starts_with("\xff\xfe\0\0"sv)) return Unit::utf32le;
    if (head.starts_with("\0\0\xfe\xff"sv)) return Unit::utf32be;
    if (head.starts_with("\xff\xfe"sv)) return Unit::utf16le;
    if (head.starts_with("\xfe\xff"sv)) return Unit::utf16be;
    return Unit::byte;
}

std::size_t trim_line_end(TrimState& state, std::string_view block, char* out) {
    if (state.unit == Unit::byte) return trim_bytes(state, block, out);
    return with_units(state.unit,
                      [&](auto u) { return trim_units<decltype(u)>(state, block, out, nullptr); });
}

std::size_t trim_line_end(TrimState& state, std::string_view block, char* out, LossMap& map) {
    if (state.unit != Unit::byte)
        return with_units(state.unit,
                          [&](auto u) { return trim_units<decltype(u)>(state, block, out, &map); });
    const unsigned held = state.pending_cr;
    const std::size_t n = trim_bytes(state, block, out);
    if (state.kept_lf) {
        map.add_block(block, held > 0);
    } else {
        // Every CR dropped here went from before an LF, and every LF here lost one.
        map.add(true, held + block.size() - state.pending_cr - n);
    }
    return n;
}

namespace {

#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
// The bits of 16 bytes equal to c.
std::uint64_t equal16(__m128i x, __m128i c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, c)));
}

// The LFs and the CRs of the 64 bytes at p, a bit for each.
[[gnu::always_inline]] inline void step_bits_sse2(const char* p, std::uint64_t& lfs,
                                                  std::uint64_t& crs) {
    const __m128i lf = _mm_set1_epi8(LF);
    const __m128i cr = _mm_set1_epi8(CR);
    lfs = 0;
    crs = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        lfs |= equal16(x, lf) << (16 * i);
        crs |= equal16(x, cr) << (16 * i);
    }
}

#if defined(LINTRIM_HAVE_AVX2_DISPATCH)
__attribute__((target("avx2"), always_inline)) inline void
step_bits_avx2(const char* p, std::uint64_t& lfs, std::uint64_t& crs) {
    const __m256i lf = _mm256_set1_epi8(LF);
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto lf_x = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, lf)));
    const auto lf_y = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(y, lf)));
    const auto cr_x = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, cr)));
    const auto cr_y = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(y, cr)));
    lfs = lf_x | static_cast<std::uint64_t>(lf_y) << 32;
    crs = cr_x | static_cast<std::uint64_t>(cr_y) << 32;
}
#endif

// The bits set in x, without the library's call that a build for any x86-64
// makes of __builtin_popcountll; with hw, by the instruction, for callers
// built for a processor that has it.
template <bool hw = false>
[[gnu::always_inline]] inline unsigned ones(std::uint64_t x) {
    if constexpr (hw) {
        return static_cast<unsigned>(__builtin_popcountll(x));
    } else {
        x -= x >> 1 & 0x5555555555555555ULL;
        x = (x & 0x3333333333333333ULL) + (x >> 2 & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
        return static_cast<unsigned>(x * 0x0101010101010101ULL >> 56);
    }
}

// Writes the run of length v at o as LossMap stores it, if live, and returns
// where it ends (live: all ones, or 0): below 128, one byte, without a branch
// on whether it is live, since in a mix of line ends that is as good as random.
[[gnu::always_inline]] inline char* put_run(char* o, std::uint64_t v, std::uint64_t live) {
    if ((v & live & ~std::uint64_t{0x7f}) != 0) [[unlikely]] {
        for (; v >= 0x80; v >>= 7)
            *o++ = static_cast<char>(v | 0x80);
        *o++ = static_cast<char>(v);
        return o;
    }
    *o = static_cast<char>(v);
    return o + (live & 1U);
}

// What one step of the map leaves to the next: the byte before it is CR
// (cr), the kind of the LF before it (kind, 1: lost), and 1 less the LFs of
// the open run (after; a run closed at a step's k-th LF leaves k).
struct Carry {
    std::uint64_t cr;
    std::uint64_t kind;
    std::uint64_t after;
};

// Writes from o, which has room for 640 bytes, the runs that a step of 64
// bytes with the LFs lfs and the CRs crs closes. Its LFs whose kind differs
// from the LF before them are found at once: a lost LF's span runs from the
// byte after it to the next LF, and adding its first bit to the bits that
// are not LFs carries through exactly that span. One run is written whatever
// the step holds, so that a step with a line end or none takes no branch;
// more take a loop, rarer in text.
template <bool hw>
[[gnu::always_inline]] inline char* step_runs(std::uint64_t lfs, std::uint64_t crs, Carry& c,
                                              char* o) {
    const std::uint64_t lost = lfs & (crs << 1 | c.cr);
    c.cr = crs >> 63;
    const std::uint64_t from = lost << 1 | c.kind;
    const std::uint64_t after_lost = ((~lfs + from) ^ ~lfs ^ from) | from;
    std::uint64_t turns = lfs & (lost ^ after_lost);
    c.kind ^= ones<hw>(turns) & 1U;
    do { // once with no turn: a store that counts for nothing
        // The LFs up to this one, itself included; with none, all.
        const std::uint64_t upto = ones<hw>(lfs & (turns ^ (turns - 1)));
        const std::uint64_t live = 0 - static_cast<std::uint64_t>(turns != 0);
        o = put_run(o, upto - c.after, live);
        c.after ^= (upto ^ c.after) & live;
        turns &= turns - 1;
    } while (turns != 0);
    c.after -= ones<hw>(lfs);
    return o;
}

// The runs that the n steps of 64 bytes at p close, written from o, which
// has room for 640 bytes a step.
char* runs_sse2(const char* p, std::size_t n, Carry& carry, char* o) {
    Carry c = carry; // apart from the reference, which the stores through o might alias
    for (; n > 0; --n, p += 64) {
        std::uint64_t lfs = 0;
        std::uint64_t crs = 0;
        step_bits_sse2(p, lfs, crs);
        o = step_runs<false>(lfs, crs, c, o);
    }
    carry = c;
    return o;
}

#if defined(LINTRIM_HAVE_AVX2_DISPATCH)
// runs_sse2 for a processor with AVX2, and with it POPCNT and BMI.
__attribute__((target("avx2,popcnt,bmi,bmi2"))) char* runs_avx2(const char* p, std::size_t n,
                                                                Carry& carry, char* o) {
    Carry c = carry;
    for (; n > 0; --n, p += 64) {
        std::uint64_t lfs = 0;
        std::uint64_t crs = 0;
        step_bits_avx2(p, lfs, crs);
        o = step_runs<true>(lfs, crs, c, o);
    }
    carry = c;
    return o;
}
#endif
#endif

} // namespace

void LossMap::add(bool lost, std::uint64_t count) {
    if (lost != lost_ && count > 0) {
        put(run_);
        lost_ = lost;
        run_ = 0;
    }
    run_ += count;
}

void LossMap::add_block(std::string_view block, bool cr_before, Unit unit) {
    if (unit != Unit::byte) {
        with_units(unit, [&](auto u) {
            using U = decltype(u);
            const char* const begin = block.data();
            const char* const end = begin + block.size() / U::w * U::w;
            for (const char* p = begin; (p = U::find(p, end, LF)) != end; p += U::w)
                add(p == begin ? cr_before : U::is(p - U::w, CR), 1);
        });
        return;
    }
    const char* const p = block.data();
    std::size_t at = 0;
#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
    // 64 bytes a step: the LFs among them as bits, and the CRs, from which
    // step_runs finds where the kind of line end changes.
    Carry carry{cr_before ? 1U : 0U, lost_ ? 1U : 0U, 1 - run_};
    while (block.size() - at >= 64) {
        // 64 steps at a time, for the room their runs may take.
        const std::size_t n = std::min<std::size_t>((block.size() - at) / 64, 64);
        char* o = room(640 * n);
#if defined(LINTRIM_HAVE_AVX2_DISPATCH)
        if (avx2_for(static_cast<long long>(n) * 64))
            o = runs_avx2(p + at, n, carry, o);
        else
#endif
            o = runs_sse2(p + at, n, carry, o);
        at += 64 * n;
        used_ = static_cast<std::size_t>(o - bytes_.data());
    }
    lost_ = carry.kind != 0;
    run_ = 1 - carry.after;
#endif
    for (; (at = block.find(LF, at)) != std::string_view::npos; ++at)
        add(at == 0 ? cr_before : p[at - 1] == CR, 1);
}

void LossMap::finish() {
    put(run_);
    run_ = 0;
    lost_ = !lost_;
}

std::string LossMap::take() {
    std::string b;
    take(b);
    return b;
}

void LossMap::take(std::string& into) {
    bytes_.resize(used_);
    used_ = 0;
    into.clear();
    std::swap(into, bytes_);
}

char* LossMap::room(std::size_t n) {
    // Grown by doubling, so that the zeros a resize writes stay in proportion
    // to the map.
    if (bytes_.size() - used_ < n) bytes_.resize(std::max(2 * bytes_.size(), used_ + n));
    return bytes_.data() + used_;
}

void LossMap::put(std::uint64_t run) {
    char* o = room(10);
    for (; run >= 0x80; run >>= 7)
        *o++ = static_cast<char>(run | 0x80);
    *o++ = static_cast<char>(run);
    used_ = static_cast<std::size_t>(o - bytes_.data());
}

void LossMapReader::feed(std::string_view bytes) {
    bytes_.erase(0, at_);
    at_ = 0;
    bytes_.append(bytes);
}

std::optional<bool> LossMapReader::next() {
    while (left_ == 0) {
        if (bad_) return std::nullopt;
        // The next run's length: at most nine bytes, so that it stays below 2^63.
        std::uint64_t run = 0;
        std::size_t i = at_;
        for (int shift = 0;; shift += 7, ++i) {
            if (i == bytes_.size()) return std::nullopt;
            if (shift > 56) {
                bad_ = true;
                return std::nullopt;
            }
            const auto b = static_cast<unsigned char>(bytes_[i]);
            run |= std::uint64_t{b & 0x7fU} << shift;
            if (b < 0x80) break;
        }
        at_ = i + 1;
        lost_ = first_ || !lost_;
        // Only the first run may be empty; an empty one later is no map's.
        if (run == 0 && !first_) {
            bad_ = true;
            return std::nullopt;
        }
        first_ = false;
        left_ = run;
    }
    --left_;
    return lost_;
}

std::uint64_t LossMapReader::take_run(bool& lost) {
    const std::optional<bool> first = next();
    if (!first) return 0;
    lost = *first;
    return std::exchange(left_, 0) + 1;
}

bool LossMapReader::done() {
    // A stream without LFs has one empty run, which no LF has asked for.
    if (first_ && at_ + 1 == bytes_.size() && bytes_[at_] == 0) {
        first_ = false;
        ++at_;
    }
    return !bad_ && at_ == bytes_.size() && left_ == 0;
}

std::uint64_t count_lf(std::string_view text, Unit u) {
    if (u == Unit::byte) {
        std::uint64_t n = 0;
        std::size_t at = 0;
#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
        // 64 bytes a step, counted in byte-wide counters (a compare gives -1
        // for each LF), summed before any can overflow.
        const __m128i lf = _mm_set1_epi8(LF);
        const __m128i zero = _mm_setzero_si128();
        const auto lfs = [&](std::size_t i) {
            return _mm_cmpeq_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), lf);
        };
        while (at + 64 <= text.size()) {
            __m128i counts = zero;
            for (int k = 0; k < 63 && at + 64 <= text.size(); ++k, at += 64)
                counts =
                    _mm_sub_epi8(counts, _mm_add_epi8(_mm_add_epi8(lfs(at), lfs(at + 16)),
                                                      _mm_add_epi8(lfs(at + 32), lfs(at + 48))));
            const __m128i sums = _mm_sad_epu8(counts, zero);
            n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
        }
#endif
        return n + static_cast<std::uint64_t>(
                       std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), LF));
    }
    return with_units(u, [&](auto units) {
        using U = decltype(units);
        std::uint64_t n = 0;
        const char* const end = text.data() + text.size() / U::w * U::w;
        for (const char* p = text.data(); (p = U::find(p, end, LF)) != end; p += U::w)
            ++n;
        return n;
    });
}

std::size_t trim_finish(TrimState& state, char* out) {
    // A last line without LF loses the (at most two) CRs still held and gets
    // its LF; an empty stream, or one ending in LF, gets nothing.
    const bool open = state.line_open;
    const Unit unit = state.unit;
    state = TrimState{.unit = unit};
    return open ? lf_unit(unit).copy(out, width(unit)) : 0;
}

std::size_t first_foreign(std::string_view bytes) {
    const char* at = find_stop(bytes.data(), bytes.data() + bytes.size(), false);
    return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(at - bytes.data());
}

bool ChangeScan::feed(std::string_view block) {
    if (change_ || foreign_) return true;
    if (block.empty()) return false;
    if (unit_ == Unit::byte) return feed_bytes(block);
    bool known = false;
    whole_units(width(unit_), part_, part_size_, block, [&](std::string_view units) {
        known = feed_units(units);
        return !known;
    });
    return known;
}

bool ChangeScan::feed_bytes(std::string_view block) {
    if (last_cr_ && block.front() == LF) {
        change_ = offset_ - 1;
        return true;
    }
    const char* const begin = block.data();
    const char* const end = begin + block.size();
    for (const char* p = begin;;) {
        const char* at = find_stop(p, end, true);
        if (at == nullptr) break;
        if (*at != CR) {
            foreign_ = offset_ + (at - begin);
            foreign_byte_ = static_cast<unsigned char>(*at);
            return true;
        }
        if (at + 1 == end) break;
        if (at[1] == LF) {
            change_ = offset_ + (at - begin);
            return true;
        }
        p = at + 1;
    }
    unsigned run = 0;
    for (const char* p = end; p > begin && p[-1] == CR && run < 2; --p)
        ++run;
    trailing_cr_ = run == block.size() ? std::min(2U, trailing_cr_ + run) : run;
    last_cr_ = block.back() == CR;
    last_lf_ = block.back() == LF;
    offset_ += static_cast<off_t>(block.size());
    return false;
}

bool ChangeScan::feed_units(std::string_view units) {
    if (units.empty()) return false;
    return with_units(unit_, [&](auto u) {
        using U = decltype(u);
        constexpr std::size_t W = U::w;
        const char* const begin = units.data();
        const char* const end = begin + units.size();
        // The mark alone begins no line (as trim_units has it).
        if (offset_ == 0 && units.size() == W && U::value(begin) == byte_order_mark) {
            offset_ = W;
            return false;
        }
        if (last_cr_ && U::is(begin, LF)) {
            change_ = offset_ - static_cast<off_t>(W);
            return true;
        }
        for (const char* p = begin;;) {
            const char* at = U::find(p, end, CR);
            if (at == end || at + W == end) break;
            if (U::is(at + W, LF)) {
                change_ = offset_ + (at - begin);
                return true;
            }
            p = at + W;
        }
        unsigned run = 0;
        for (const char* p = end; p > begin && U::is(p - W, CR) && run < 2; p -= W)
            ++run;
        trailing_cr_ = run * W == units.size() ? std::min(2U, trailing_cr_ + run) : run;
        last_cr_ = U::is(end - W, CR);
        last_lf_ = U::is(end - W, LF);
        offset_ += static_cast<off_t>(units.size());
        return false;
    });
}

Plan ChangeScan::finish() const {
    if (foreign_) return {Plan::Kind::not_text, *foreign_, foreign_byte_};
    if (change_) return {Plan::Kind::rewrite, *change_};
    if (part_size_ > 0) return {Plan::Kind::torn, offset_};
    if (last_lf_) return {Plan::Kind::none, 0};
    // Only the end differs: a last line without LF gets one, and loses the at
    // most two CRs that end it.
    if (trailing_cr_ == 0) return {Plan::Kind::append_lf, offset_};
    return {Plan::Kind::rewrite, offset_ - static_cast<off_t>(trailing_cr_ * width(unit_))};
}

} // namespace lintrim
