// libFuzzer target: the fuzzer's bytes choose the unit (bytes, UTF-16 or
// UTF-32 of either byte order), where reads end and what they hold; the
// streamed conversion must match the model, never grow by more than the one
// LF, find the first byte of bytes that no text holds, the plan must fit it, and the input's
// whole units must come back from the output and its map of line ends.
#include "model.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const auto unit = static_cast<lintrim::Unit>(
        fdp.ConsumeIntegralInRange<int>(0, static_cast<int>(lintrim::last_unit)));
    std::vector<std::size_t> lengths(fdp.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (auto& n : lengths)
        n = fdp.ConsumeIntegralInRange<std::size_t>(0, 300);
    std::string in = fdp.ConsumeRemainingBytesAsString();

    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (std::size_t n : lengths) {
        at = std::min(at + n, in.size());
        cuts.push_back(at);
    }
    std::size_t nul = 0;
    std::string out = lintrim::testing::stream(in, cuts, unit, &nul);
    if (out != lintrim::testing::model(in, unit) || out.size() > in.size() + lintrim::width(unit))
        std::abort();
    if (nul !=
        (unit == lintrim::Unit::byte ? lintrim::testing::first_foreign(in) : std::string::npos))
        std::abort();
    if (!lintrim::testing::plan_fits(in, lintrim::testing::plan_for(in, cuts, unit), unit))
        std::abort();
    // The map of which LFs lost a CR rebuilds the input exactly.
    const std::size_t whole = in.size() / lintrim::width(unit) * lintrim::width(unit);
    if (lintrim::testing::round_trip(in, cuts, unit) != in.substr(0, whole)) std::abort();
    return 0;
}
