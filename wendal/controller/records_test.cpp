// The controllers' own records: their JSON as the keys and the cache files see it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/codec.h"
#include "wendal/controller/records.h"

namespace controller {
namespace {

TEST(ControllerRecordsTest, BuildInfoUsesItsOwnSecondKey) {
  EXPECT_EQ(json::encode(buildInfo{"1.0.4", "2019-07-18 13:22:00"}).text,
            R"({"version":"1.0.4","build":"2019-07-18 13:22:00"})");
}

TEST(ControllerRecordsTest, BindsTheLoginBody) {
  UserLogin login;
  ASSERT_TRUE(json::decodeStream(
      R"({"username":"ann","password":"p w","key":{"id":"k1","boxNo":"3","longitude":null}})",
      login));
  EXPECT_EQ(login.Username, "ann");
  EXPECT_EQ(login.Password, "p w");
  EXPECT_EQ(login.Key.ID, "k1");
  EXPECT_EQ(login.Key.BoxNo, "3");
  EXPECT_EQ(json::printV(login).find("p w"), std::string::npos);
  EXPECT_FALSE(json::decode(R"({"key":"k1"})", login));
}

TEST(ControllerRecordsTest, ConfirmationsRoundTrip) {
  const std::vector<transactionConfirmation> cached = {{"L1", "t1"}, {"", "t2"}};
  const json::EncodeResult written = json::encode(cached);
  EXPECT_EQ(written.text, R"([{"lockId":"L1","transId":"t1"},{"lockId":"","transId":"t2"}])");
  std::vector<transactionConfirmation> read;
  ASSERT_TRUE(json::decode(written.text, read));
  EXPECT_EQ(read, cached);
  EXPECT_FALSE(json::decode(R"({"lockId":"L1"})", read));
}

}  // namespace
}  // namespace controller
