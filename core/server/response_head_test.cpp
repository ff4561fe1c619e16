#include "core/server/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace server::detail {
namespace {

TEST(ResponseHeadTest, FindsALineBreakOrNulAnywhere) {
  // Every length around the eight-byte steps, every position, next to bytes that are close to
  // them or have the high bit set.
  const char fillers[] = {'a', '\t', '\x0b', '\x0c', '\x0e', '\x7f', '\x80', '\x8d', '\xff'};
  const char found[] = {'\r', '\n', '\0'};
  for (std::size_t length = 0; length <= 20; ++length) {
    for (const char filler : fillers) {
      const std::string plain(length, filler);
      EXPECT_FALSE(hasLineBreakOrNul(plain)) << length << " " << int(filler);
      for (std::size_t at = 0; at < length; ++at) {
        for (const char c : found) {
          std::string text = plain;
          text[at] = c;
          EXPECT_TRUE(hasLineBreakOrNul(text)) << length << " " << at << " " << int(c);
        }
      }
    }
  }
}

}  // namespace
}  // namespace server::detail
