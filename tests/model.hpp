// The conversion rule written the plainest way, line by line, for tests to
// hold the streaming code against, and helpers that drive that code.
#pragma once

#include "convert/trim.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lintrim::testing {

// The values of in's whole units, CR 13 and LF 10 among them.
inline std::u32string values(std::string_view in, Unit u) {
    const std::size_t w = width(u);
    const bool big = u == Unit::utf16be || u == Unit::utf32be;
    std::u32string out;
    for (std::size_t at = 0; at + w <= in.size(); at += w) {
        char32_t v = 0;
        for (std::size_t i = 0; i < w; ++i)
            v = v << 8 | static_cast<unsigned char>(in[at + (big ? i : w - 1 - i)]);
        out.push_back(v);
    }
    return out;
}

// Units of the values, the inverse of values().
inline std::string units(std::u32string_view vs, Unit u) {
    const std::size_t w = width(u);
    const bool big = u == Unit::utf16be || u == Unit::utf32be;
    std::string out;
    for (char32_t v : vs)
        for (std::size_t i = 0; i < w; ++i)
            out.push_back(static_cast<char>(v >> (8 * (big ? w - 1 - i : i))));
    return out;
}

// Code points as text in unit u: UTF-16 with surrogate pairs, UTF-32 as is.
inline std::string text(std::u32string_view code_points, Unit u) {
    std::u32string vs;
    for (char32_t c : code_points) {
        if (width(u) == 2 && c > 0xFFFF) {
            vs.push_back(0xD800 + ((c - 0x10000) >> 10));
            vs.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            vs.push_back(c);
        }
    }
    return units(vs, u);
}

// The rule on a string of units: a line ending in LF loses one CR before it;
// a last line without LF loses up to two trailing CRs and gets an LF.
template <class S>
S model_of(S in) {
    S out;
    while (!in.empty()) {
        std::size_t lf = in.find('\n');
        S line = in.substr(0, lf);
        int may_lose = 2;
        if (lf != S::npos) {
            in.erase(0, lf + 1);
            may_lose = 1;
        } else {
            in.clear();
        }
        for (; may_lose > 0 && !line.empty() && line.back() == '\r'; --may_lose)
            line.pop_back();
        out.append(line).push_back('\n');
    }
    return out;
}

// The rule on in's whole units; a stream that is only a byte-order mark of
// wider units stays as it is.
inline std::string model(std::string_view in, Unit u = Unit::byte) {
    if (u == Unit::byte) return model_of(std::string(in));
    const std::u32string vs = values(in, u);
    if (vs == U"\uFEFF") return std::string(in.substr(0, width(u)));
    return units(model_of(vs), u);
}

// Where bytes first hold one that no text holds, listed here byte by byte:
// NUL, and every control byte but BEL, BS, TAB, LF, VT, FF, CR and ESC.
inline std::size_t first_foreign(std::string_view in) {
    using namespace std::string_view_literals;
    return in.find_first_of("\0\1\2\3\4\5\6\16\17\20\21\22\23\24\25\26\27\30\31\32\34\35\36\37"sv);
}

// Converts input fed in blocks that end at the given (ascending) offsets,
// noting its line ends in map if there is one, up to trim_finish, which
// state is left for; nul, if given, gets where the first byte that no text
// holds was found.
inline std::string feed(std::string_view in, const std::vector<std::size_t>& cuts, TrimState& state,
                        LossMap* map = nullptr, std::size_t* nul = nullptr) {
    std::string out;
    std::vector<char> buf(in.size() + trim_slack);
    std::size_t from = 0;
    if (nul != nullptr) *nul = std::string_view::npos;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
        const std::string_view block = in.substr(from, to - from);
        out.append(buf.data(), map != nullptr ? trim_line_end(state, block, buf.data(), *map)
                                              : trim_line_end(state, block, buf.data()));
        if (nul != nullptr && *nul == std::string_view::npos &&
            state.foreign != std::string_view::npos)
            *nul = from + state.foreign;
        from = to;
    }
    return out;
}

// Converts input fed in blocks that end at the given (ascending) offsets.
inline std::string stream(std::string_view in, const std::vector<std::size_t>& cuts,
                          Unit u = Unit::byte, std::size_t* nul = nullptr) {
    TrimState state{.unit = u};
    std::string out = feed(in, cuts, state, nullptr, nul);
    char lf[4];
    return out.append(lf, trim_finish(state, lf));
}

// Converts input fed in blocks as stream() does, noting which LFs lost a
// CR, then rebuilds the input's whole units from the output and that map;
// says what went wrong instead where the map does not fit. map_size gets the
// map's size.
inline std::string round_trip(std::string_view in, const std::vector<std::size_t>& cuts,
                              Unit u = Unit::byte, std::size_t* map_size = nullptr) {
    TrimState state{.unit = u};
    LossMap map;
    std::string out = feed(in, cuts, state, &map);
    const bool lf_added = state.line_open;
    const unsigned crs = state.pending_cr;
    char lf[4];
    out.append(lf, trim_finish(state, lf));
    map.finish();
    LossMapReader reader;
    const std::string bytes = map.take();
    if (map_size != nullptr) *map_size = bytes.size();
    reader.feed(bytes);
    std::string back;
    const std::size_t w = width(u);
    for (std::size_t i = 0; i < out.size(); i += w) {
        char was[12];
        int n = unconvert(out.data() + i, u, i + w == out.size(), lf_added, crs, reader, was);
        if (n < 0) return "the map ends first";
        back.append(was, static_cast<std::size_t>(n));
    }
    return reader.done() ? back : "the map goes on";
}

// Scans input fed in blocks that end at the given (ascending) offsets.
inline Plan plan_for(std::string_view in, const std::vector<std::size_t>& cuts,
                     Unit u = Unit::byte) {
    ChangeScan scan(u);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (scan.feed(in.substr(from, cut - from))) return scan.finish();
        from = cut;
    }
    scan.feed(in.substr(from));
    return scan.finish();
}

// True when the plan fits the model: the program keeps the first plan.from
// bytes as they are and converts the rest from a fresh state; or, for a
// stream that is not whole units or not text, says where.
inline bool plan_fits(std::string_view in, const Plan& plan, Unit u = Unit::byte) {
    const auto size = static_cast<off_t>(in.size());
    const std::size_t nul = u == Unit::byte ? first_foreign(in) : std::string_view::npos;
    const std::size_t torn = in.size() % width(u);
    if (plan.kind == Plan::Kind::not_text)
        return static_cast<std::size_t>(plan.from) == nul &&
               plan.byte == static_cast<unsigned char>(in[nul]);
    if (plan.kind == Plan::Kind::torn)
        return torn != 0 && plan.from == static_cast<off_t>(in.size() - torn);
    // Where a change comes before it, the conversion finds the NUL or the torn unit.
    if (plan.kind != Plan::Kind::rewrite && (nul != std::string_view::npos || torn != 0))
        return false;
    std::string want = model(in, u);
    switch (plan.kind) {
    case Plan::Kind::none:
        return want == in;
    case Plan::Kind::append_lf:
        return want == std::string(in) + std::string(lf_unit(u)) && plan.from == size;
    case Plan::Kind::rewrite:
        return plan.from <= size && want != in.substr(0, in.size() - torn) &&
               plan.from < static_cast<off_t>(std::min(nul, in.size())) &&
               std::string(in.substr(0, plan.from)) + model(in.substr(plan.from), u) == want;
    case Plan::Kind::not_text:
    case Plan::Kind::torn:
        break;
    }
    return false;
}

} // namespace lintrim::testing
