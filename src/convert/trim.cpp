#include "trim.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
#include <emmintrin.h>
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

// Copies from p towards end, dropping every CR that is directly followed by
// LF, sixteen bytes at a time while at least 33 bytes remain; returns how far
// it got in the input and the output. Away from the end of the stream,
// dropping exactly those CRs is the whole rule. Sets kept if an LF after p
// that it passed had no CR before it.
std::pair<const char*, char*> drop_cr_before_lf(const char* p, const char* end, char* o,
                                                bool& kept) {
#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i lf = _mm_set1_epi8(LF);
    // The input advances by a fixed sixteen bytes whatever it holds, and a
    // block with one line end (the common case) takes no branch, so lines of
    // random length cost neither mispredictions nor a chain of dependent loads.
    // The stores may reach 32 bytes past o; as the output never runs ahead of
    // the input by more than the two held CRs, that stays inside the room the
    // caller gives.
    __m128i lf_alone = _mm_setzero_si128();
    for (; end - p >= 33; p += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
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
#else
    (void)end, (void)kept;
#endif
    return {p, o};
}

// The first CR in [p, end), or nullptr: 64 bytes a step where SSE2 is there,
// since not every C library's memchr is as quick (musl's reads a word at a
// time, which made scanning a file with nothing to change 28% slower).
const char* find_cr(const char* p, const char* end) {
#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
    const __m128i cr = _mm_set1_epi8(CR);
    // The CRs among 16 bytes from p + 16 * i, as bits.
    auto crs = [&](std::ptrdiff_t i) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), cr);
    };
    auto bits = [](__m128i v) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
    };
    for (; end - p >= 64; p += 64) {
        const __m128i a = crs(0);
        const __m128i b = crs(1);
        const __m128i c = crs(2);
        const __m128i d = crs(3);
        if (bits(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
        return p + __builtin_ctzll(bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48);
    }
#endif
    return static_cast<const char*>(std::memchr(p, CR, static_cast<std::size_t>(end - p)));
}

} // namespace

std::size_t trim_line_end(TrimState& state, std::string_view block, char* out) {
    state.kept_lf = false;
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
    std::tie(p, o) = drop_cr_before_lf(p, end, o, state.kept_lf);
    // The vector loop looks at the bytes after each it passes: not its first.
    if (vector_from < p && alone(vector_from)) state.kept_lf = true;
    // Line ends past what the vector loop looked at: the last bytes, or all.
    for (const char* lf = p; !state.kept_lf;) {
        lf = static_cast<const char*>(std::memchr(lf, LF, static_cast<std::size_t>(end - lf)));
        if (lf == nullptr) break;
        state.kept_lf = alone(lf++);
    }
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

std::size_t trim_line_end(TrimState& state, std::string_view block, char* out, LossMap& map) {
    const unsigned held = state.pending_cr;
    const std::size_t n = trim_line_end(state, block, out);
    if (state.kept_lf) {
        map.add_block(block, held > 0);
    } else {
        // Every CR dropped here went from before an LF, and every LF here lost one.
        map.add(true, held + block.size() - state.pending_cr - n);
    }
    return n;
}

void LossMap::add(bool lost, std::uint64_t count) {
    if (lost != lost_ && count > 0) {
        put(run_);
        lost_ = lost;
        run_ = 0;
    }
    run_ += count;
}

void LossMap::add_block(std::string_view block, bool cr_before) {
    const char* const p = block.data();
    std::size_t at = 0;
#if defined(__SSE2__) && !defined(LINTRIM_PORTABLE)
    // 64 bytes a step: the LFs among them as bits, and the CRs before them;
    // a step whose LFs all lost a CR, or none did, adds them at once.
    auto bits = [&](std::size_t from, char c) {
        const __m128i v = _mm_set1_epi8(c);
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < 4; ++i)
            m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from + 16 * i)), v))))
                 << (16 * i);
        return m;
    };
    for (; at + 64 <= block.size(); at += 64) {
        std::uint64_t lfs = bits(at, LF);
        if (lfs == 0) continue;
        const bool first = at > 0 ? p[at - 1] == CR : cr_before;
        const std::uint64_t lost = lfs & (bits(at, CR) << 1 | (first ? 1U : 0U));
        if (lost == 0 || lost == lfs) {
            add(lost != 0, static_cast<unsigned>(__builtin_popcountll(lfs)));
            continue;
        }
        for (; lfs != 0; lfs &= lfs - 1)
            add((lost >> __builtin_ctzll(lfs) & 1U) != 0, 1);
    }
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
    return std::exchange(bytes_, std::string());
}

void LossMap::put(std::uint64_t run) {
    for (; run >= 0x80; run >>= 7)
        bytes_.push_back(static_cast<char>(run | 0x80));
    bytes_.push_back(static_cast<char>(run));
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

bool LossMapReader::done() {
    // A stream without LFs has one empty run, which no LF has asked for.
    if (first_ && at_ + 1 == bytes_.size() && bytes_[at_] == 0) {
        first_ = false;
        ++at_;
    }
    return !bad_ && at_ == bytes_.size() && left_ == 0;
}

std::size_t trim_finish(TrimState& state, char* out) {
    // A last line without LF loses the (at most two) CRs still held and gets
    // its LF; an empty stream, or one ending in LF, gets nothing.
    bool open = state.line_open;
    state = TrimState{};
    if (!open) return 0;
    *out = LF;
    return 1;
}

bool ChangeScan::feed(std::string_view block) {
    if (change_) return true;
    if (block.empty()) return false;
    if (last_ == CR && block.front() == LF) {
        change_ = offset_ - 1;
        return true;
    }
    const char* const begin = block.data();
    const char* const end = begin + block.size();
    for (const char* p = begin;;) {
        const char* cr = find_cr(p, end);
        if (cr == nullptr || cr + 1 == end) break;
        if (cr[1] == LF) {
            change_ = offset_ + (cr - begin);
            return true;
        }
        p = cr + 1;
    }

    unsigned run = 0;
    for (const char* p = end; p > begin && p[-1] == CR && run < 2; --p)
        ++run;
    trailing_cr_ = run == block.size() ? std::min(2U, trailing_cr_ + run) : run;
    last_ = block.back();
    offset_ += static_cast<off_t>(block.size());
    return false;
}

Plan ChangeScan::finish() const {
    if (change_) return {Plan::Kind::rewrite, *change_};
    if (last_ == LF) return {Plan::Kind::none, 0};
    // Only the end differs: a last line without LF gets one, and loses the at
    // most two CRs that end it.
    if (trailing_cr_ == 0) return {Plan::Kind::append_lf, offset_};
    return {Plan::Kind::rewrite, offset_ - static_cast<off_t>(trailing_cr_)};
}

} // namespace lintrim
