// The in-memory conversion beside a plain memcpy of the same bytes, so that
// the conversion loop can be compared with memory bandwidth.
#include "convert/convert.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t block = 256 * 1024;
constexpr std::size_t total = 64 << 20;

// Text lines of 20 to 120 characters, each ending in `end`, or, at random or
// alternately, in `other`.
std::string text(const char* end, const char* other = nullptr, bool alternate = false) {
    std::mt19937 rng(42);
    unsigned line = 0;
    std::string s;
    s.reserve(total + 200);
    while (s.size() < total) {
        std::size_t n = 20 + rng() % 101;
        for (std::size_t i = 0; i < n; ++i)
            s.push_back(i % 7 == 6 ? ' ' : static_cast<char>('a' + rng() % 26));
        s += other != nullptr && (alternate ? ++line % 2 == 0 : rng() % 2 == 0) ? other : end;
    }
    return s;
}

// The conversion of in, block by block, noting its lost CRs in a map if mapped.
void run_trim(benchmark::State& state, const std::string& in, bool mapped = false) {
    std::vector<char> out(block + 2);
    for (auto _ : state) {
        lintrim::TrimState ts;
        lintrim::LossMap map;
        for (std::size_t off = 0; off < in.size(); off += block) {
            std::string_view b(in.data() + off, std::min(block, in.size() - off));
            benchmark::DoNotOptimize(mapped ? lintrim::trim_line_end(ts, b, out.data(), map)
                                            : lintrim::trim_line_end(ts, b, out.data()));
        }
        benchmark::DoNotOptimize(map.take());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void run_scan(benchmark::State& state, const std::string& in) {
    for (auto _ : state) {
        lintrim::ChangeScan scan;
        for (std::size_t off = 0; off < in.size(); off += block)
            if (scan.feed({in.data() + off, std::min(block, in.size() - off)})) break;
        benchmark::DoNotOptimize(scan.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_trim_crlf(benchmark::State& state) {
    run_trim(state, text("\r\n"));
}
void BM_trim_crlf_mapped(benchmark::State& state) {
    run_trim(state, text("\r\n"), true);
}
// Line ends mixed at random: the map's worst case, a number for most lines.
void BM_trim_mixed_mapped(benchmark::State& state) {
    run_trim(state, text("\r\n", "\n"), true);
}
void BM_trim_alternate_mapped(benchmark::State& state) {
    run_trim(state, text("\r\n", "\n", true), true);
}
void BM_trim_lf(benchmark::State& state) {
    run_trim(state, text("\n"));
}
void BM_scan_lf(benchmark::State& state) {
    run_scan(state, text("\n"));
}

void BM_memcpy(benchmark::State& state) {
    std::string in = text("\r\n");
    std::vector<char> out(block);
    for (auto _ : state) {
        for (std::size_t off = 0; off < in.size(); off += block)
            std::memcpy(out.data(), in.data() + off, std::min(block, in.size() - off));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

} // namespace

BENCHMARK(BM_memcpy);
BENCHMARK(BM_trim_crlf);
BENCHMARK(BM_trim_crlf_mapped);
BENCHMARK(BM_trim_mixed_mapped);
BENCHMARK(BM_trim_alternate_mapped);
BENCHMARK(BM_trim_lf);
BENCHMARK(BM_scan_lf);
