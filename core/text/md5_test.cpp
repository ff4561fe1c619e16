/*
 * Compares md5Hex with known digests, from the empty input to one of 80 bytes, which is longer
 * than a single 64-byte MD5 block and so also covers input spread over several blocks.
 */
#include "core/text/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

TEST(Md5, GivesLowerCaseHexDigest) {
  // RFC 1321 appendix A.5 vectors.
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Hex(c.input), c.digest) << c.input;
}

}  // namespace
}  // namespace text
