// The conversion rule written the plainest way, line by line, for tests to
// hold the streaming code against, and helpers that drive that code.
#pragma once

#include "convert/trim.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lintrim::testing {

// The rule: a line ending in LF loses one CR before it; a last line without
// LF loses up to two trailing CRs and gets an LF.
inline std::string model(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        std::size_t lf = in.find('\n');
        std::string_view line = in.substr(0, lf);
        int may_lose = 2;
        if (lf != std::string_view::npos) {
            in.remove_prefix(lf + 1);
            may_lose = 1;
        } else {
            in = {};
        }
        for (; may_lose > 0 && !line.empty() && line.back() == '\r'; --may_lose)
            line.remove_suffix(1);
        out.append(line).push_back('\n');
    }
    return out;
}

// Converts input fed in blocks that end at the given (ascending) offsets,
// noting its line ends in map if there is one, up to trim_finish, which
// state is left for.
inline std::string feed(std::string_view in, const std::vector<std::size_t>& cuts, TrimState& state,
                        LossMap* map = nullptr) {
    std::string out;
    std::vector<char> buf(in.size() + 2);
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
        const std::string_view block = in.substr(from, to - from);
        out.append(buf.data(), map != nullptr ? trim_line_end(state, block, buf.data(), *map)
                                              : trim_line_end(state, block, buf.data()));
        from = to;
    }
    return out;
}

// Converts input fed in blocks that end at the given (ascending) offsets.
inline std::string stream(std::string_view in, const std::vector<std::size_t>& cuts) {
    TrimState state;
    std::string out = feed(in, cuts, state);
    char lf[1];
    return out.append(lf, trim_finish(state, lf));
}

// Converts input fed in blocks as stream() does, noting which LFs lost a
// CR, then rebuilds the input from the output and that map; says what went
// wrong instead where the map does not fit. map_size gets the map's size.
inline std::string round_trip(std::string_view in, const std::vector<std::size_t>& cuts,
                              std::size_t* map_size = nullptr) {
    TrimState state;
    LossMap map;
    std::string out = feed(in, cuts, state, &map);
    const bool lf_added = state.line_open;
    const unsigned crs = state.pending_cr;
    char lf[1];
    out.append(lf, trim_finish(state, lf));
    map.finish();
    LossMapReader reader;
    const std::string bytes = map.take();
    if (map_size != nullptr) *map_size = bytes.size();
    reader.feed(bytes);
    std::string back;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char was[3];
        int n = unconvert(out[i], i + 1 == out.size(), lf_added, crs, reader, was);
        if (n < 0) return "the map ends first";
        back.append(was, static_cast<std::size_t>(n));
    }
    return reader.done() ? back : "the map goes on";
}

// Scans input fed in blocks that end at the given (ascending) offsets.
inline Plan plan_for(std::string_view in, const std::vector<std::size_t>& cuts) {
    ChangeScan scan;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (scan.feed(in.substr(from, cut - from))) return scan.finish();
        from = cut;
    }
    scan.feed(in.substr(from));
    return scan.finish();
}

// True when the plan fits the model: the program keeps the first plan.from
// bytes as they are and converts the rest from a fresh state.
inline bool plan_fits(std::string_view in, const Plan& plan) {
    std::string want = model(in);
    switch (plan.kind) {
    case Plan::Kind::none:
        return want == in;
    case Plan::Kind::append_lf:
        return want == std::string(in) + '\n' && plan.from == static_cast<off_t>(in.size());
    case Plan::Kind::rewrite:
        return plan.from <= static_cast<off_t>(in.size()) && want != in &&
               std::string(in.substr(0, plan.from)) + model(in.substr(plan.from)) == want;
    }
    return false;
}

} // namespace lintrim::testing
