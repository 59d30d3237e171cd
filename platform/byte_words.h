// Searching text eight bytes at a time: which bytes of a 64-bit word equal a
// given byte, and where the first of them lies. The scans of form fields
// and mail bodies share them; pure, any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace larkpost {

// The high bit of each byte of `word` that equals `byte`, and of no other.
inline uint64_t BytesEqual(uint64_t word, unsigned char byte) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t t = word ^ (kOnes * byte);
    return ~(((t & kLow7) + kLow7) | t | kLow7);
}

// The index, in memory order, of the first byte whose high bit `marks` has.
inline size_t FirstMarkedByte(uint64_t marks) {
    return static_cast<size_t>(std::endian::native == std::endian::little
                                   ? std::countr_zero(marks)
                                   : std::countl_zero(marks)) /
           8;
}

}  // namespace larkpost
