#include "convert.hpp"

#include <algorithm>
#include <cstring>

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

} // namespace

std::size_t trim_line_end(TrimState& state, std::string_view block, char* out) {
    if (block.empty()) return 0;
    const char* p = block.data();
    const char* const end = p + block.size();
    char* o = out;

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

    // Most bytes are copied unchanged, so the loop jumps from CR to CR.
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
        const char* cr = static_cast<const char*>(std::memchr(p, CR, end - p));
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
