// The trimming rule, streamed in blocks, against a plain one-pass model.
#include "convert/checksum.hpp"
#include "convert/quote.hpp"
#include "convert/verdict.hpp"
#include "history.hpp"
#include "model.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using lintrim::Unit;
using lintrim::testing::model;
using lintrim::testing::plan_fits;
using lintrim::testing::plan_for;
using lintrim::testing::round_trip;
using lintrim::testing::stream;
using lintrim::testing::text;

std::string without_cr(std::string s) {
    std::erase(s, '\r');
    return s;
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
    std::vector<Case> cases = {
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
        {"\0abc\r\n"s, "\0abc\n"s},
        // Control bytes that text uses and that it does not, past the vector
        // loops' first steps and in their tails.
        {repeat('x', 100) + "\a\b\t\v\f\x1b[1m\x7f\x80\xff\r\n" + repeat('y', 70) + "\x1a\r\n",
         repeat('x', 100) + "\a\b\t\v\f\x1b[1m\x7f\x80\xff\n" + repeat('y', 70) + "\x1a\n"},
        {repeat('\x1b', 90) + "\x1f" + repeat('\a', 70) + "\x0e\r\n\x01",
         repeat('\x1b', 90) + "\x1f" + repeat('\a', 70) + "\x0e\n\x01\n"},
    };
    // UTF-16 in both byte orders, and UTF-32, by units: U+0A0D and U+0D0A
    // hold the bytes 0D 0A, a surrogate pair and a NUL unit stay, and the
    // mark alone is an empty text.
    const std::pair<std::u32string, std::u32string> units[] = {
        {U"abc\r\n", U"abc\n"},
        {U"abc\r\r\n", U"abc\r\n"},
        {U"a\rb\r\n", U"a\rb\n"},
        {U"abc", U"abc\n"},
        {U"abc\r\r", U"abc\n"},
        {U"\u0a0d\u0d0a\r\n\u0d0a", U"\u0a0d\u0d0a\n\u0d0a\n"},
        {U"\U0001F600\r\n\0"s, U"\U0001F600\n\0\n"s},
        {U"", U""},
    };
    for (const Unit u : {Unit::utf16le, Unit::utf16be, Unit::utf32le, Unit::utf32be})
        for (const auto& [in, out] : units)
            cases.push_back({text(U"\uFEFF" + in, u), text(U"\uFEFF" + out, u)});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        const Unit u = lintrim::unit_of(c.in);
        EXPECT_EQ(model(c.in, u), c.out);
        EXPECT_EQ(stream(c.in, {}, u), c.out);
        std::vector<std::size_t> every_byte;
        for (std::size_t i = 1; i < c.in.size(); ++i) {
            std::size_t nul = 0;
            EXPECT_EQ(stream(c.in, {i}, u, &nul), c.out) << "cut at " << i;
            EXPECT_EQ(nul,
                      u == Unit::byte ? lintrim::testing::first_foreign(c.in) : std::string::npos);
            EXPECT_TRUE(plan_fits(c.in, plan_for(c.in, {i}, u), u)) << "cut at " << i;
            EXPECT_EQ(round_trip(c.in, {i}, u), c.in) << "cut at " << i;
            every_byte.push_back(i);
        }
        EXPECT_EQ(stream(c.in, every_byte, u), c.out);
        EXPECT_TRUE(plan_fits(c.in, plan_for(c.in, every_byte, u), u));
        // One byte more, and a text of wider units is no longer whole units.
        const std::string odd = c.in + "x";
        EXPECT_TRUE(plan_fits(odd, plan_for(odd, every_byte, u), u));
    }
}

TEST(Trim, LongLinesStayWhole) {
    std::string line(3 << 20, 'x');
    EXPECT_EQ(stream(line + "\r\n" + line, {1 << 20, 2 << 20, (3 << 20) + 1}),
              line + "\n" + line + "\n");
}

TEST(Trim, RandomInputsInRandomBlocksMatchTheModel) {
    std::mt19937 rng(20261208);
    // Units whose bytes hold a CR or LF byte where a unit's is not.
    const char32_t alphabet[] = {'\r', '\n', '\0', 'a', 0x0A0D, 0x0D0A, 0x0D00, 0xFEFF};
    const char32_t bytes[] = {'\r', '\n', 'a', 'a', 'a', 'a', 'a', '\a', '\x1b', '\x1f'};
    for (int round = 0; round < 40000; ++round) {
        const auto u = static_cast<Unit>(round % 5);
        // Long enough for the sixteen-byte path, with block ends now and then;
        // now and then over 4 KiB in a block, long runs of text between line
        // ends, for the wide path.
        const bool wide = round % 64 == 0;
        std::u32string vs(wide ? 4096 + rng() % 4096 : rng() % 200, ' ');
        for (char32_t& c : vs)
            c = wide && rng() % 64 != 0 ? 'a'
                : u == Unit::byte       ? bytes[rng() % 10]
                                        : alphabet[rng() % 8];
        // Lines of both kinds, so that the map of lost CRs changes run often.
        for (std::size_t i = 1; wide && i < vs.size(); ++i)
            if (rng() % 24 == 0) vs[i] = '\n', vs[i - 1] = rng() % 2 == 0 ? '\r' : 'a';
        const std::string in = lintrim::testing::units(vs, u);
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < in.size(); ++i)
            if (rng() % (wide ? 8192 : 24) == 0) cuts.push_back(i);
        SCOPED_TRACE(testing::PrintToString(in));
        std::string out = stream(in, cuts, u);
        ASSERT_EQ(out, model(in, u));
        ASSERT_LE(out.size(), in.size() + lintrim::width(u));
        ASSERT_TRUE(plan_fits(in, plan_for(in, cuts, u), u));
        ASSERT_EQ(round_trip(in, cuts, u), in);
    }
}

TEST(LossMap, TakesOneNumberWhereLinesEndAlike) {
    std::string crlf;
    for (int i = 0; i < 100000; ++i)
        crlf += "line\r\n";
    for (const auto& [in, most] : {std::pair{crlf, 3U},
                                   {without_cr(crlf), 4U},
                                   {crlf + crlf, 3U},
                                   {crlf + "\n" + crlf, 8U},
                                   {std::string(1000, '\n') + crlf, 6U}}) {
        std::size_t size = 0;
        EXPECT_EQ(round_trip(in, {65536, 300000}, Unit::byte, &size), in);
        EXPECT_LE(size, most);
    }
}

TEST(Checksum, IsTheSameEverywhereAndHoweverTheStreamIsCut) {
    // Known answers: every build (vector lanes or plain, any system) must give
    // these, or a record written by one would not be understood by another.
    const std::pair<std::string, std::uint64_t> known[] = {
        {"", 17663385896212264403ULL},
        {"a\n", 4279891891362114470ULL},
        {repeat('x', 1000) + "\n" + repeat('y', 77), 11268050064048229208ULL},
        // 67 groups and a byte: the wide path, and a group left after its pairs.
        {[] {
             std::string s(4289, 'a');
             for (std::size_t i = 0; i < s.size(); ++i)
                 s[i] = static_cast<char>('a' + i * 7 % 26);
             return s.replace(100, 1, "\n").replace(4200, 1, "\r");
         }(),
         8639905383432268449ULL},
    };
    std::mt19937 rng(20261209);
    for (const auto& [in, sum] : known) {
        EXPECT_EQ(lintrim::checksum(in), sum) << in.size();
        lintrim::Checksum c;
        for (std::size_t at = 0; at < in.size();) {
            std::size_t n = std::min<std::size_t>(in.size() - at, rng() % 130);
            c.update(std::string_view(in).substr(at, n));
            at += n;
        }
        EXPECT_EQ(c.digest(), sum);
    }
    EXPECT_NE(lintrim::checksum("ab"), lintrim::checksum("ba"));
    EXPECT_NE(lintrim::checksum("a"), lintrim::checksum(std::string("a\0", 2)));
}

TEST(Quote, LeavesPrintableNamesAndQuotesTheRestForAShell) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> names[] = {
        {"plain name.txt", "plain name.txt"},
        {"it's caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "it's caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\nb", "'a'$'\\n''b'"},
        {"\x1b[31m", "''$'\\033''[31m'"},
        {"it's\t", "'it'\\''s'$'\\t'"},
        {"e\xc2\x9b", "'e'$'\\302\\233'"},                                 // a C1 control
        {"\xff\xc3(\xed\xa0\x80", "''$'\\377\\303''('$'\\355\\240\\200'"}, // invalid, a surrogate
        {"nul\0"s, "'nul'$'\\000'"},
        // As coreutils in a UTF-8 locale: line and paragraph separators and
        // unassigned code points quoted, a format character not.
        {"a\u2028b\u2029", "'a'$'\\342\\200\\250''b'$'\\342\\200\\251'"},
        {"c\xcd\xb8\xf4\x8f\xbf\xbf", "'c'$'\\315\\270\\364\\217\\277\\277'"},
        {"\u00a0\u202e\U000f0000", "\u00a0\u202e\U000f0000"},
    };
    for (const auto& [name, shown] : names) {
        EXPECT_EQ(lintrim::quote(name), shown);
        // Given to the system's shell (dash on Debian), the command line
        // names it exactly, and shows it on one line.
        if (name.find('\0') != std::string::npos) continue;
        for (const std::string& n : {name, "-" + name + "\\%s\n\n"}) {
            const auto [setup, word] = lintrim::shell_name(n);
            EXPECT_EQ(lintrim::quote(setup + word), setup + word);
            std::string got;
            if (FILE* sh = popen((setup + "printf %s " + word).c_str(), "r")) {
                for (int c; (c = std::fgetc(sh)) != EOF;)
                    got.push_back(static_cast<char>(c));
                EXPECT_EQ(pclose(sh), 0);
            }
            EXPECT_EQ(got, (n[0] == '-' ? "./" : "") + n);
        }
    }
}

TEST(Verdict, EveryStateAnInterruptedRewriteCanShow) {
    using lintrim::BlockClass;
    // Per size (below L, L, below S, S, more), the verdict for each class of
    // blocks (all old, all new, mixed, changed), each old tail or not, each
    // modified since the record or not, in that order. a: converted anew, c:
    // cleared, f: finished, x: finished with the cut, r: refused as changed,
    // u: refused as unsure. With L equal to S nothing is cut.
    const char* const verdicts[2][5] = {
        {"rrrrrrrrrrrrrrrr", "ffffccccffffrrrr", "ururcrcrfrfrrrrr", "uraacruxfruxrrrr",
         "ururcrurfrurrrrr"},
        {"rrrrrrrrrrrrrrrr", "", "", "aaaaccccffffrrrr", "aaaaccccffffrrrr"}};
    const std::string names = "acfxru"; // in the order of Verdict
    for (bool equal : {false, true})
        for (int size = 0; size < 5; ++size) {
            if (equal && (size == 1 || size == 2)) continue; // L is S
            std::string got;
            for (auto blocks :
                 {BlockClass::all_old, BlockClass::all_new, BlockClass::mixed, BlockClass::changed})
                for (bool tail_old : {false, true})
                    for (bool untouched : {false, true})
                        got += names[static_cast<std::size_t>(
                            lintrim::decide({equal, static_cast<lintrim::SizeClass>(size), blocks,
                                             tail_old, untouched}))];
            EXPECT_EQ(got, verdicts[equal][size]) << size << equal;
        }
}

TEST(Verdict, IsRightForEveryHistoryThatShowsTheSameOrRefusesWhereTheyDisagree) {
    using lintrim::Verdict;
    std::string crlf, mixed, cr_end;
    for (int i = 0; i < 150; ++i) {
        crlf += "line " + std::to_string(i) + "\r\n";
        mixed += std::string(i % 3 == 0 ? "bare LF\n" : i % 3 == 1 ? "CR CR LF\r\r\n" : "a \r\r\n");
        cr_end += "lf line\n";
    }
    const Verdict ways[] = {Verdict::anew, Verdict::finish, Verdict::finish_cut};
    // Per class of evidence, whether every history in it is an edit, which
    // ways of finishing are right for each of them (a bit each), and one of them.
    struct Class {
        lintrim::Evidence e;
        bool edits = true;
        unsigned right = 7;
        std::string example;
    };
    std::vector<Class> classes;
    // Several blocks, line ends of each kind, L equal to S, lines left open.
    for (const std::string& old : {crlf, mixed, cr_end + "last\r", std::string("a\r\nb\r\nc"),
                                   std::string("line1\rline2\rline3\r"), std::string("a\r\nb\r\n"),
                                   std::string("x\r\ny\r\r")}) {
        const lintrim::testing::Rewrite1 rw(old);
        for (const lintrim::testing::History& h : rw.histories()) {
            if (!h.in_reach) continue;
            const lintrim::Evidence e = rw.evidence(h);
            if (h.replaced) {
                // Converted anew only where that is right, and a backup always.
                const bool prefix_old = h.file.compare(0, rw.from, old, 0, rw.from) == 0;
                const bool anew = lintrim::decide_replaced(e, prefix_old) == Verdict::anew;
                EXPECT_EQ(anew, h.file == old) << h.what;
                EXPECT_TRUE(!anew || h.wants.contains(rw.outcome(Verdict::anew, h.file)));
                continue;
            }
            auto c = std::find_if(classes.begin(), classes.end(),
                                  [&](const Class& k) { return k.e == e; });
            if (c == classes.end()) c = classes.insert(classes.end(), {e, true, 7, h.what});
            c->edits = c->edits && h.edit;
            for (unsigned i = 0; i < 3; ++i)
                if (!h.wants.contains(rw.outcome(ways[i], h.file))) c->right &= ~(1U << i);
        }
    }
    for (const Class& c : classes) {
        Verdict v = lintrim::decide(c.e);
        if (v == Verdict::cleared) v = Verdict::finish; // the same ending
        const auto i = static_cast<unsigned>(std::find(ways, ways + 3, v) - ways);
        // A way right for every history, or where none is, a refusal that
        // accuses an edit only when nothing else fits.
        EXPECT_TRUE(c.right != 0 ? i < 3 && (c.right >> i & 1U) != 0
                                 : v == (c.edits ? Verdict::changed : Verdict::unsure))
            << "size " << static_cast<int>(c.e.size) << ", blocks " << static_cast<int>(c.e.blocks)
            << ", old tail " << c.e.tail_old << ", untouched " << c.e.untouched << ", L = S "
            << c.e.equal_lengths << ": verdict " << static_cast<int>(v) << " where right are "
            << c.right << ", as after " << c.example;
    }
}

} // namespace
