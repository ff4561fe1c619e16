// The shared answer records: their JSON as the keys see it.

#include <gtest/gtest.h>

#include "core/json/codec.h"
#include "wendal/common/build_info.h"
#include "wendal/common/error_message.h"

namespace common {
namespace {

TEST(CommonRecordsTest, AlwaysWriteBothMembers) {
  EXPECT_EQ(json::encode(ErrorMessage{}).text, R"({"zarq":"","message":""})");
  EXPECT_EQ(json::encode(ErrorMessage{"KEY_UNKNOWN", "unknown key"}).text,
            R"({"zarq":"KEY_UNKNOWN","message":"unknown key"})");
  EXPECT_EQ(json::encode(BuildInfo{"1.0.4", "2019-07-18 13:22:00"}).text,
            R"({"version":"1.0.4","buildDate":"2019-07-18 13:22:00"})");
}

}  // namespace
}  // namespace common
