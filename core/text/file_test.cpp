/*
 * Checks one success and two failures on the real file system, comparing whole strings, the reason
 * included.
 */
#include "core/text/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace text {
namespace {

TEST(ReadWholeFile, AppendsTheFileOrNamesTheFailure) {
  char name[] = "/tmp/text-file-XXXXXX";
  ::close(::mkstemp(name));
  // 204802 bytes with the first line, so at least four 64 KiB reads.
  const std::string large(200 * 1024, 'x');  // more than one read
  // The temporary stream is destroyed here, which flushes the file before it is read.
  std::ofstream(name) << "a\n" << large;
  std::string content = "kept:";
  EXPECT_EQ(readWholeFile(name, content), std::nullopt);
  EXPECT_EQ(content, "kept:a\n" + large);
  std::filesystem::remove(name);

  std::string nothing;
  EXPECT_EQ(readWholeFile("/nonexistent/file.yaml", nothing),
            "open /nonexistent/file.yaml: No such file or directory");
  EXPECT_EQ(readWholeFile("/tmp", nothing), "read /tmp: Is a directory");
  EXPECT_EQ(nothing, "");
}

}  // namespace
}  // namespace text
