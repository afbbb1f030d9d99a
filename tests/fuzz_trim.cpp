// libFuzzer target: the fuzzer's bytes choose where reads end and what they
// hold; the streamed conversion must match the model, never grow by more than
// the one LF, the plan must fit it, and the input must come back from the
// output and its map of line ends.
#include "model.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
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
    std::string out = lintrim::testing::stream(in, cuts);
    if (out != lintrim::testing::model(in) || out.size() > in.size() + 1) std::abort();
    if (!lintrim::testing::plan_fits(in, lintrim::testing::plan_for(in, cuts))) std::abort();
    // The map of which LFs lost a CR rebuilds the input exactly.
    if (lintrim::testing::round_trip(in, cuts) != in) std::abort();
    return 0;
}
