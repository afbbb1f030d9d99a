// libFuzzer target: decoding the seal, the record and the journal, with the
// journal's map of line ends, which are read from bytes that others can write. The first byte picks
// the magic number, and the check word is made right, as anyone can make it, so that the fuzzer's
// bytes reach the fields. Nothing may crash or overflow, and whatever decodes must encode back to
// the very same bytes.
#include "convert/record.hpp"
#include "convert/trim.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr const char* magic[] = {"nltseal7", "nrecord4", "njournl3"};
    std::string b(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (b.size() >= 16) {
        b.replace(0, 8, magic[data[0] % 3], 8);
        const std::uint64_t check =
            lintrim::seal_check(std::string_view(b).substr(0, b.size() - 8));
        for (std::size_t i = 0; i < 8; ++i)
            b[b.size() - 8 + i] = static_cast<char>(check >> (8 * i));
    }
    if (auto rw = lintrim::decode_seal(b); rw && lintrim::encode_seal(*rw) != b) std::abort();
    auto rec = lintrim::decode_record(b);
    if (rec && lintrim::encode_record(*rec) != b) std::abort();
    // A journal's map is read LF by LF, however it is made.
    if (rec && rec->journal()) {
        lintrim::LossMapReader map;
        map.feed(rec->map);
        for (std::size_t i = 0; i <= rec->content.size() && map.next(); ++i) {
        }
        (void)map.done();
    }
    return 0;
}
