#include "core/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logging {
namespace {

class LogTest : public ::testing::Test {
 protected:
  LogTest() {
    setSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogTest() override {
    setSinkForTesting(nullptr);
    resetForTesting();
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, ConfigureSetsLevelFormAndApplication) {
  configure(Level::Warn, Form::Json, "tool");
  LOG_INFO().msg("dropped");
  LOG_WARN().str("module", "m").num("n", -3).msg("kept");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with(R"({"level":"warn","app":"tool","module":"m","n":-3,"time":)"))
      << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with(",\"message\":\"kept\"}\n")) << lines_[0];

  configure(Level::Debug, Form::Console, "");
  LOG_DEBUG().str("b", "2").str("a", "1").msg("hello");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].find("|\x1b[35mDEBUG\x1b[0m| \x1b[0mhello\x1b[0m \x1b[36ma\x1b[0m=1 "
                           "\x1b[36mb\x1b[0m=2\n"),
            std::string::npos)
      << lines_[1];
}

TEST_F(LogTest, BeforeConfigureEveryLevelIsWrittenWithoutApplication) {
  resetForTesting();
  LOG_DEBUG().msg("early");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with(R"({"level":"debug","time":")")) << lines_[0];
}

}  // namespace
}  // namespace logging
