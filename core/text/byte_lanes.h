#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Tests on the eight bytes of a word at once, for scanning text eight characters a step. Each test
// gives a mask with the high bit set in the bytes that pass. Only the lowest marked byte is exact:
// a borrow or carry marks bytes above the one that caused it, never below. So a mask tells whether
// any byte passes and, in a little-endian load, which one comes first; nothing more.
namespace text::lanes {

// The first marked byte is the first in memory only where the lowest byte of a load is the first.
inline constexpr bool kAvailable = std::endian::native == std::endian::little;

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = kOnes * 0x80;

inline std::uint64_t load(const void* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Bytes equal to `c`.
constexpr std::uint64_t equalTo(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighBits;
}

// Bytes below `n`, for `n` up to 0x80.
constexpr std::uint64_t below(std::uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kHighBits;
}

// Bytes of `n` or above, for `n` up to 0x80.
constexpr std::uint64_t atLeast(std::uint64_t word, unsigned char n) {
  return (word | (word + kOnes * static_cast<unsigned char>(0x80 - n))) & kHighBits;
}

// Bytes of 0x80 and above.
constexpr std::uint64_t nonAscii(std::uint64_t word) {
  return word & kHighBits;
}

// The index, in memory order, of the first marked byte of a mask that is not 0 (kAvailable only).
constexpr std::size_t firstMarked(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// The index of the first byte of `text` at or after `at` that `stopsWord` (the tests above, or'ed
// together) marks, and `stopsByte` tells, alike; text.size() when there is none. Eight bytes a
// step where the first marked byte is the first in memory, the rest (most of a short text) one at
// a time by `stopsByte`, which costs less there than a test of a word.
template <class WordStops, class ByteStops>
std::size_t firstStop(std::string_view text, std::size_t at, WordStops stopsWord,
                      ByteStops stopsByte) {
  if constexpr (kAvailable) {
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
      const std::uint64_t mask = stopsWord(load(text.data() + at));
      if (mask != 0) return at + firstMarked(mask);
    }
  }
  for (; at < text.size(); ++at) {
    if (stopsByte(static_cast<unsigned char>(text[at]))) return at;
  }
  return text.size();
}

}  // namespace text::lanes
