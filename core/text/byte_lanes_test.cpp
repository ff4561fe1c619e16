#include "core/text/byte_lanes.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

namespace {

using text::lanes::firstMarked;

// Every byte value at every place of a word whose other bytes are `filler`: the mask says whether
// a byte passes, and the first marked byte is the first that passes.
void expectExact(const std::function<std::uint64_t(std::uint64_t)>& test,
                 const std::function<bool(unsigned char)>& passes, unsigned char filler) {
  ASSERT_FALSE(passes(filler));
  int passing = 0;
  while (!passes(static_cast<unsigned char>(passing))) ++passing;
  for (std::size_t place = 0; place < 8; ++place) {
    for (int value = 0; value < 256; ++value) {
      std::array<unsigned char, 8> bytes;
      bytes.fill(filler);
      bytes[place] = static_cast<unsigned char>(value);
      // A passing byte after the tested one must not hide it, nor one before it be missed.
      for (const bool laterPasses : {false, true}) {
        if (laterPasses && place == 7) continue;
        std::array<unsigned char, 8> word = bytes;
        if (laterPasses) word[7] = static_cast<unsigned char>(passing);
        std::size_t first = 8;
        for (std::size_t i = 0; i < 8; ++i) {
          if (passes(word[i])) {
            first = i;
            break;
          }
        }
        const std::uint64_t mask = test(text::lanes::load(word.data()));
        ASSERT_EQ(mask != 0, first < 8) << "value " << value << " at " << place;
        if (mask != 0) {
          ASSERT_EQ(firstMarked(mask), first) << "value " << value << " at " << place;
        }
      }
    }
  }
}

TEST(ByteLanes, EachTestMarksTheFirstPassingByteExactly) {
  if constexpr (!text::lanes::kAvailable) GTEST_SKIP() << "word scans are for little-endian loads";
  for (const unsigned char c : {0x00, 0x22, 0x5C, 0x7F, 0x80, 0xFF}) {
    expectExact([c](std::uint64_t w) { return text::lanes::equalTo(w, c); },
                [c](unsigned char b) { return b == c; }, c == 'a' ? 'b' : 'a');
  }
  for (const unsigned char n : {0x01, 0x0E, 0x20, 0x7F, 0x80}) {
    expectExact([n](std::uint64_t w) { return text::lanes::below(w, n); },
                [n](unsigned char b) { return b < n; }, 0xFF);
    expectExact([n](std::uint64_t w) { return text::lanes::atLeast(w, n); },
                [n](unsigned char b) { return b >= n; }, 0x00);
  }
  expectExact(
      text::lanes::nonAscii, [](unsigned char b) { return b >= 0x80; }, 'a');
}

// The first stop of texts of every length to 20, from every start, with one stopping byte of
// every value at every place and, now and then, a second one after it.
TEST(ByteLanes, FirstStopFindsTheFirstStoppingByteWherever) {
  const auto stops = [](std::uint64_t w) {
    return text::lanes::below(w, 0x20) | text::lanes::equalTo(w, '"') | text::lanes::nonAscii(w);
  };
  const auto stopping = [](unsigned char b) { return b < 0x20 || b == '"' || b >= 0x80; };
  for (std::size_t size = 0; size <= 20; ++size) {
    for (std::size_t place = 0; place <= size; ++place) {
      for (int value = 0; value < 256; ++value) {
        std::string text(size, 'a');
        if (place < size) text[place] = static_cast<char>(value);
        if (size > 0 && value % 7 == 0) text[size - 1] = '"';
        for (std::size_t start = 0; start <= size; ++start) {
          std::size_t expected = start;
          while (expected < size && !stopping(static_cast<unsigned char>(text[expected]))) {
            ++expected;
          }
          ASSERT_EQ(text::lanes::firstStop(text, start, stops, stopping), expected)
              << "size " << size << ", value " << value << " at " << place << ", from " << start;
        }
      }
    }
  }
  EXPECT_EQ(text::lanes::firstStop("abc", 5, stops, stopping), 3u);
}

}  // namespace
