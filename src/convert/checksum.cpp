#include "checksum.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lintrim {

namespace {

using Lanes = std::array<std::uint32_t, Checksum::lanes>;

// Adds n whole groups from p to the lanes, one little-endian word each.
void add_groups_plain(Lanes& sum, Lanes& sos, const unsigned char* p, std::size_t n) {
    for (; n > 0; --n, p += Checksum::group) {
        for (std::size_t j = 0; j < Checksum::lanes; ++j) {
            const unsigned char* w = p + 4 * j;
            sum[j] += std::uint32_t{w[0]} | std::uint32_t{w[1]} << 8 | std::uint32_t{w[2]} << 16 |
                      std::uint32_t{w[3]} << 24;
            sos[j] += sum[j];
        }
    }
}

#if defined(__GNUC__) && !defined(LINTRIM_PORTABLE)
// The same sums, four lanes to a vector: SSE2 on x86-64, NEON on arm64. Four
// pairs of running sums keep the additions out of each other's way.
using Vec = std::uint32_t __attribute__((vector_size(16)));

void add_groups_vector(Lanes& sum, Lanes& sos, const unsigned char* p, std::size_t n) {
    Vec s[4];
    Vec t[4];
    std::memcpy(s, sum.data(), sizeof s);
    std::memcpy(t, sos.data(), sizeof t);
    for (; n > 0; --n, p += Checksum::group) {
        Vec w[4];
        std::memcpy(w, p, sizeof w);
        s[0] += w[0], t[0] += s[0];
        s[1] += w[1], t[1] += s[1];
        s[2] += w[2], t[2] += s[2];
        s[3] += w[3], t[3] += s[3];
    }
    std::memcpy(sum.data(), s, sizeof s);
    std::memcpy(sos.data(), t, sizeof t);
}
#endif

void add_groups(Lanes& sum, Lanes& sos, const unsigned char* p, std::size_t n) {
#if defined(__GNUC__) && !defined(LINTRIM_PORTABLE)
    // A vector's words are the machine's own, so only little-endian ones fit.
    if constexpr (std::endian::native == std::endian::little) {
        add_groups_vector(sum, sos, p, n);
        return;
    }
#endif
    add_groups_plain(sum, sos, p, n);
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9e3779b97f4a7c15ULL;
    return h ^ h >> 29;
}

} // namespace

void Checksum::update(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;
    if (pending_size_ > 0) {
        std::size_t take = std::min(n, group - pending_size_);
        std::memcpy(pending_.data() + pending_size_, p, take);
        pending_size_ += take;
        p += take;
        n -= take;
        if (pending_size_ < group) return;
        add_groups(sum_, sum_of_sums_, pending_.data(), 1);
        pending_size_ = 0;
    }
    add_groups(sum_, sum_of_sums_, p, n / group);
    pending_size_ = n % group;
    std::memcpy(pending_.data(), p + (n - pending_size_), pending_size_);
}

std::uint64_t Checksum::digest() const {
    Lanes sum = sum_;
    Lanes sos = sum_of_sums_;
    if (pending_size_ > 0) {
        // The last group is filled up with zeros; the length tells the zeros
        // of the stream from these.
        std::array<unsigned char, group> last{};
        std::memcpy(last.data(), pending_.data(), pending_size_);
        add_groups(sum, sos, last.data(), 1);
    }
    std::uint64_t h = mix(0x6c696e7472696dULL, length_); // "lintrim"
    for (std::size_t j = 0; j < lanes; ++j)
        h = mix(mix(h, sum[j]), sos[j]);
    return h;
}

std::uint64_t checksum(std::string_view bytes) {
    Checksum c;
    c.update(bytes);
    return c.digest();
}

} // namespace lintrim
