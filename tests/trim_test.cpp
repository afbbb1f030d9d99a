// The trimming rule, streamed in blocks, against a plain one-pass model.
#include "convert/convert.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using lintrim::ChangeScan;
using lintrim::Plan;
using lintrim::TrimState;

// The rule, line by line, the simplest way it can be written.
std::string model(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        std::size_t lf = in.find('\n');
        std::string_view line = in.substr(0, lf);
        int may_lose = 2; // a last line without LF loses up to two CRs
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

// Converts input fed in blocks that end at the given offsets.
std::string stream(std::string_view in, const std::vector<std::size_t>& cuts) {
    TrimState state;
    std::string out;
    std::vector<char> buf(in.size() + 3);
    std::size_t from = 0;
    auto feed = [&](std::size_t to) {
        std::size_t n = trim_line_end(state, in.substr(from, to - from), buf.data());
        out.append(buf.data(), n);
        from = to;
    };
    for (std::size_t cut : cuts)
        feed(cut);
    feed(in.size());
    out.append(buf.data(), trim_finish(state, buf.data()));
    return out;
}

// Scans input fed in blocks that end at the given offsets.
Plan plan_for(std::string_view in, const std::vector<std::size_t>& cuts) {
    ChangeScan scan;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (scan.feed(in.substr(from, cut - from))) return scan.finish();
        from = cut;
    }
    scan.feed(in.substr(from));
    return scan.finish();
}

// Checks the plan against the model: the program copies the first plan.from
// bytes as they are and converts the rest from a fresh state.
void expect_plan_fits(std::string_view in, const Plan& plan) {
    std::string want = model(in);
    switch (plan.kind) {
    case Plan::Kind::none:
        EXPECT_EQ(want, in);
        break;
    case Plan::Kind::append_lf:
        EXPECT_EQ(want, std::string(in) + '\n');
        EXPECT_EQ(plan.from, static_cast<off_t>(in.size()));
        break;
    case Plan::Kind::rewrite:
        ASSERT_LE(plan.from, static_cast<off_t>(in.size()));
        EXPECT_NE(want, in);
        EXPECT_EQ(std::string(in.substr(0, plan.from)) + model(in.substr(plan.from)), want);
        break;
    }
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

struct Case {
    std::string in;
    std::string out;
};

TEST(Trim, TableHoldsForEveryPlaceABlockCanEnd) {
    using namespace std::string_literals;
    const Case cases[] = {
        {"abc\r\n", "abc\n"},
        {"abc\n", "abc\n"},
        {"abc", "abc\n"},
        {"abc\r", "abc\n"},
        {"abc\r\r", "abc\n"},
        {"abc\r\r\r", "abc\r\n"},
        {"abc\r\r\n", "abc\r\n"},
        {"\r\n", "\n"},
        {"\r", "\n"},
        {"\n\n", "\n\n"},
        {"\r\n\r\nx\r\n", "\n\nx\n"},
        {"a\rb\r\n", "a\rb\n"},
        {"a\rb\rc", "a\rb\rc\n"},
        {"", ""},
        {"a\0b\r\n\0"s, "a\0b\n\0\n"s},
        {"\0\r\0\r\r\n"s, "\0\r\0\r\n"s},
        {repeat('x', 1000) + "\r\n" + repeat('y', 300),
         repeat('x', 1000) + "\n" + repeat('y', 300) + "\n"},
        {repeat('\r', 9) + "\n" + repeat('\r', 9), repeat('\r', 8) + "\n" + repeat('\r', 7) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(model(c.in), c.out);
        EXPECT_EQ(stream(c.in, {}), c.out);
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < c.in.size(); ++i) {
            EXPECT_EQ(stream(c.in, {i}), c.out) << "cut at " << i;
            expect_plan_fits(c.in, plan_for(c.in, {i}));
            every_byte.push_back(i);
        }
        EXPECT_EQ(stream(c.in, every_byte), c.out);
        expect_plan_fits(c.in, plan_for(c.in, every_byte));
    }
}

TEST(Trim, LongLinesStayWhole) {
    std::string line(3 << 20, 'x');
    EXPECT_EQ(stream(line + "\r\n" + line, {1 << 20, 2 << 20, (3 << 20) + 1}),
              line + "\n" + line + "\n");
}

TEST(Trim, RandomInputsInRandomBlocksMatchTheModel) {
    std::mt19937 rng(20261208);
    const char alphabet[] = {'\r', '\n', '\0', 'a'};
    for (int round = 0; round < 20000; ++round) {
        // Long enough for the sixteen-byte path, with block ends now and then.
        std::string in(rng() % 200, ' ');
        for (char& c : in)
            c = alphabet[rng() % 4];
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < in.size(); ++i)
            if (rng() % 24 == 0) cuts.push_back(i);
        SCOPED_TRACE(testing::PrintToString(in));
        std::string out = stream(in, cuts);
        ASSERT_EQ(out, model(in));
        ASSERT_LE(out.size(), in.size() + 1);
        expect_plan_fits(in, plan_for(in, cuts));
    }
}

} // namespace
