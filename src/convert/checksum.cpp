#include "checksum.hpp"

#include "cpu.hpp"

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
// Copies a vector from or to memory that need not be aligned for it.
template <class V>
void load(V& v, const void* from) {
    std::memcpy(&v, from, sizeof v);
}
template <class V>
void store(void* to, const V& v) {
    std::memcpy(to, &v, sizeof v);
}

// The same sums, four lanes to a vector: SSE2 on x86-64, NEON on arm64. Four
// pairs of running sums keep the additions out of each other's way; they are
// named one by one, since GCC keeps arrays of them in memory.
using Vec = std::uint32_t __attribute__((vector_size(16)));

void add_groups_vector(Lanes& sum, Lanes& sos, const unsigned char* p, std::size_t n) {
    Vec s0, s1, s2, s3, t0, t1, t2, t3; // NOLINT(readability-isolate-declaration)
    load(s0, sum.data()), load(s1, &sum[4]), load(s2, &sum[8]), load(s3, &sum[12]);
    load(t0, sos.data()), load(t1, &sos[4]), load(t2, &sos[8]), load(t3, &sos[12]);
    for (; n > 0; --n, p += Checksum::group) {
        Vec w0, w1, w2, w3; // NOLINT(readability-isolate-declaration)
        load(w0, p), load(w1, p + 16), load(w2, p + 32), load(w3, p + 48);
        s0 += w0, t0 += s0;
        s1 += w1, t1 += s1;
        s2 += w2, t2 += s2;
        s3 += w3, t3 += s3;
    }
    store(sum.data(), s0), store(&sum[4], s1), store(&sum[8], s2), store(&sum[12], s3);
    store(sos.data(), t0), store(&sos[4], t1), store(&sos[8], t2), store(&sos[12], t3);
}
#endif

#if defined(LINTRIM_HAVE_AVX2_DISPATCH) && !defined(LINTRIM_PORTABLE)
// The same sums eight lanes to a register, on processors that have AVX2.
using Vec8 = std::uint32_t __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void add_groups_avx2(Lanes& sum, Lanes& sos, const unsigned char* p,
                                                     std::size_t n) {
    // Groups two at a time, even and odd ones in sums of their own, so that
    // no addition waits for the one before: over n = 2m groups, the running
    // totals grow by n times the sums before, twice the even and odd totals,
    // less the odd sums (each odd group was added one step later).
    Vec8 s0, s1, t0, t1; // NOLINT(readability-isolate-declaration)
    load(s0, sum.data()), load(s1, &sum[8]), load(t0, sos.data()), load(t1, &sos[8]);
    const std::size_t pairs = n / 2;
    Vec8 es0{}, es1{}, et0{}, et1{}, os0{}, os1{}, ot0{}, ot1{}; // NOLINT
    for (std::size_t k = 0; k < pairs; ++k, p += 2 * Checksum::group) {
        Vec8 w0, w1, w2, w3; // NOLINT(readability-isolate-declaration)
        load(w0, p), load(w1, p + 32), load(w2, p + 64), load(w3, p + 96);
        es0 += w0, et0 += es0;
        es1 += w1, et1 += es1;
        os0 += w2, ot0 += os0;
        os1 += w3, ot1 += os1;
    }
    const auto m = static_cast<std::uint32_t>(2 * pairs);
    t0 += m * s0 + 2 * (et0 + ot0) - os0;
    t1 += m * s1 + 2 * (et1 + ot1) - os1;
    s0 += es0 + os0;
    s1 += es1 + os1;
    if (n % 2 != 0) {
        Vec8 w0, w1; // NOLINT(readability-isolate-declaration)
        load(w0, p), load(w1, p + 32);
        s0 += w0, t0 += s0;
        s1 += w1, t1 += s1;
    }
    store(sum.data(), s0), store(&sum[8], s1), store(sos.data(), t0), store(&sos[8], t1);
}
#endif

void add_groups(Lanes& sum, Lanes& sos, const unsigned char* p, std::size_t n) {
#if defined(LINTRIM_HAVE_AVX2_DISPATCH) && !defined(LINTRIM_PORTABLE)
    if (avx2_for(static_cast<long long>(n) * static_cast<long long>(Checksum::group))) {
        add_groups_avx2(sum, sos, p, n);
        return;
    }
#endif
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

std::string Checksum::state() const {
    std::string out(state_size, '\0');
    char* p = out.data();
    const auto put = [&p](std::uint64_t v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            *p++ = static_cast<char>(v >> (8 * i));
    };
    for (std::size_t j = 0; j < lanes; ++j) {
        put(sum_[j], 4);
        put(sum_of_sums_[j], 4);
    }
    std::memcpy(p, pending_.data(), group);
    p += group;
    put(pending_size_, 8);
    put(length_, 8);
    return out;
}

bool Checksum::restore(std::string_view bytes) {
    if (bytes.size() != state_size) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto get = [&p](std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= std::uint64_t{*p++} << (8 * i);
        return v;
    };
    Checksum c;
    for (std::size_t j = 0; j < lanes; ++j) {
        c.sum_[j] = static_cast<std::uint32_t>(get(4));
        c.sum_of_sums_[j] = static_cast<std::uint32_t>(get(4));
    }
    std::memcpy(c.pending_.data(), p, group);
    p += group;
    c.pending_size_ = get(8);
    c.length_ = get(8);
    // What update() leaves: a group part filled, and a length that counts it.
    if (c.pending_size_ >= group || c.length_ % group != c.pending_size_) return false;
    *this = c;
    return true;
}

std::uint64_t checksum(std::string_view bytes) {
    Checksum c;
    c.update(bytes);
    return c.digest();
}

} // namespace lintrim
