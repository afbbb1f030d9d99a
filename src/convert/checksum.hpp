// A checksum of a byte stream, for telling a file's finished content from a
// torn or half-written one. It is meant against accidents (a power cut, a run
// stopped half-way), not against someone who crafts a collision.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lintrim {

// Fletcher's sums over sixteen 32-bit lanes: each lane adds up its words and
// the running totals of them, so that a byte changed, moved or swapped shows.
// Sums need no carry between lanes, so the compiler runs the lanes side by
// side in vector registers: the stream is summed at several times the speed
// the conversion writes it. The result is the same on every system.
class Checksum {
  public:
    // Adds the next bytes of the stream, in pieces of any size.
    void update(std::string_view bytes);
    // The checksum of everything added so far.
    std::uint64_t digest() const;
    // Its state as bytes, state_size of them, to go on from after a restart.
    std::string state() const;
    // Takes up a state that state() gave; false for bytes that are not one.
    bool restore(std::string_view bytes);

    static constexpr std::size_t lanes = 16;
    static constexpr std::size_t group = lanes * 4; // bytes summed in one step
    static constexpr std::size_t state_size = lanes * 8 + group + 16;

  private:
    std::array<std::uint32_t, lanes> sum_{};
    std::array<std::uint32_t, lanes> sum_of_sums_{};
    std::array<unsigned char, group> pending_{}; // the start of an unfinished group
    std::size_t pending_size_ = 0;
    std::uint64_t length_ = 0;
};

// The checksum of bytes, in one piece.
std::uint64_t checksum(std::string_view bytes);

} // namespace lintrim
