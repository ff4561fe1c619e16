#include "wendal/orvan/schedule.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvan {
namespace {

TEST(ScheduleDecodeTest, ReadsEveryMemberThatIsClaimedOnce) {
  Schedule s;
  // The end time 5000000000 does not fit 32 bits, so a narrower field would be caught. The two
  // doubly claimed keys are left out and have a test of their own.
  ASSERT_TRUE(json::decode(
      R"({"transId":"t1","transStart":1700000000,"transEnd":5000000000,"keyId":"k1",)"
      R"("keyBoxNo":"b","keySerialNo":4,"lockId":"L1","lockRfId":-1,"lockState":"OPEN",)"
      R"("lockDescription":"door","lockLongitude":1.5,"lockLatitude":2.5,)"
      R"("lockCommissionState":"COMMISSIONED","scheduleOperation":"OPEN","jobCard":"j",)"
      R"("lockSerialNo":77,"objHolderFirstName":"Ann","objHolderLastName":"Lee",)"
      R"("longitude":3.5,"latitude":4.5,"radius":10})",
      s));
  EXPECT_EQ(s.TransID, "t1");
  EXPECT_EQ(s.TransStart, 1700000000);
  EXPECT_EQ(s.TransEnd, 5000000000);
  EXPECT_EQ(s.KeyID, "k1");
  EXPECT_EQ(s.KeyBoxNo, "b");
  EXPECT_EQ(s.KeySerialNo, 4);
  EXPECT_EQ(s.LockID, "L1");
  EXPECT_EQ(s.LockRFID, -1);
  EXPECT_EQ(s.LockState, "OPEN");
  EXPECT_EQ(s.LockDescription, "door");
  EXPECT_EQ(s.LockLongitude, 1.5f);
  EXPECT_EQ(s.LockLatitude, 2.5f);
  EXPECT_EQ(s.LockCommissionState, "COMMISSIONED");
  EXPECT_EQ(s.ScheduleOperation, "OPEN");
  EXPECT_EQ(s.JobCard, "j");
  EXPECT_EQ(s.LockSerialNo, 77);
  EXPECT_EQ(s.KeyholderFirstName, "Ann");
  EXPECT_EQ(s.KeyholderLastName, "Lee");
  EXPECT_EQ(s.Longitude, 3.5f);
  EXPECT_EQ(s.Latitude, 4.5f);
  EXPECT_EQ(s.Radius, 10.0f);
}

TEST(ScheduleDecodeTest, DoublyClaimedKeysAreNeverRead) {
  // The second text differs in capitals: matching without regard to case must not let a doubly
  // claimed key slip through to either member. The first name, claimed once, shows that the rest
  // of the record is still read.
  for (const char* json :
       {R"({"objHolderId":"h1","objHolderFullName":"Ann Lee","objHolderFirstName":"Ann"})",
        R"({"OBJHOLDERID":"h1","objholderfullname":"Ann Lee","objHolderFirstName":"Ann"})"}) {
    Schedule s;
    ASSERT_TRUE(json::decode(json, s)) << json;
    EXPECT_FALSE(s.ObjHolderID.has_value()) << json;
    EXPECT_FALSE(s.KeyholderID.has_value()) << json;
    EXPECT_FALSE(s.ObjHolderFullName.has_value()) << json;
    EXPECT_FALSE(s.KeyholderFullName.has_value()) << json;
    EXPECT_EQ(s.KeyholderFirstName, "Ann") << json;
  }
}

// Leaving one of these out of the list in Schedule::decodeJson would give 0 here and fail the
// matching check.
TEST(ScheduleDecodeTest, TheFiveCoordinatesReadStringsAsNull) {
  Schedule s;
  ASSERT_TRUE(json::decode(R"({"longitude":"a","latitude":"b","radius":"c",)"
                           R"("lockLongitude":"d","lockLatitude":"e"})",
                           s));
  EXPECT_FALSE(s.Longitude.has_value());
  EXPECT_FALSE(s.Latitude.has_value());
  EXPECT_FALSE(s.Radius.has_value());
  EXPECT_FALSE(s.LockLongitude.has_value());
  EXPECT_FALSE(s.LockLatitude.has_value());
}

TEST(ScheduleDecodeTest, RadiusAsStringIsNullAndOtherWrongKindsAreZero) {
  Schedule s;
  // "25" becomes null and is not parsed as 25, since any string counts as an unknown coordinate.
  ASSERT_TRUE(json::decode(
      R"({"radius":"25","longitude":false,"transId":5,"transStart":"x","scheduleOperation":"OPEN"})",
      s));
  EXPECT_FALSE(s.Radius.has_value());
  EXPECT_EQ(s.Longitude, 0.0f);
  // Not null: a nullable member that gets a wrong kind holds its type's zero value, here an empty
  // string.
  EXPECT_EQ(s.TransID, std::optional<std::string>(""));
  EXPECT_EQ(s.TransStart, 0);
  EXPECT_EQ(s.ScheduleOperation, "OPEN");
}

TEST(ScheduleDecodeTest, ABareNumberIsAnEmptySchedule) {
  Schedule s;
  // The bare number is accepted, yet it must still clear what the record held before.
  s.TransID = "stale";
  ASSERT_TRUE(json::decode("12", s));
  EXPECT_FALSE(s.TransID.has_value());
  EXPECT_EQ(s.ScheduleOperation, "");
}

TEST(ScheduleDecodeTest, AnObjectReplacesTheTargetAsAWhole) {
  Schedule s;
  s.TransID = "stale";
  s.LockRFID = 9;
  s.Radius = 3;
  s.ScheduleOperation = "CLOSE";
  ASSERT_TRUE(json::decode(R"({"lockId":"L2","longitude":"x","latitude":1.5})", s));
  EXPECT_FALSE(s.TransID.has_value());
  EXPECT_EQ(s.LockRFID, 0);
  EXPECT_FALSE(s.Radius.has_value());
  EXPECT_EQ(s.ScheduleOperation, "");
  EXPECT_EQ(s.LockID, "L2");
  EXPECT_FALSE(s.Longitude.has_value());
  EXPECT_EQ(s.Latitude, 1.5f);
}

TEST(ScheduleDecodeTest, ListsOfSchedulesUseTheTolerantDecoder) {
  std::vector<Schedule> page;
  ASSERT_TRUE(
      json::decode(R"([{"transId":"a","radius":"r"},{"transId":null,"lockRfId":"x"}])", page));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].TransID, "a");
  EXPECT_FALSE(page[0].Radius.has_value());
  EXPECT_FALSE(page[1].TransID.has_value());
  EXPECT_EQ(page[1].LockRFID, 0);
  // The tolerance belongs to Schedule, not to the vector around it, so a single object in place of
  // the list fails.
  EXPECT_FALSE(json::decode(R"({"transId":"a"})", page));  // a list needs an array
}

}  // namespace
}  // namespace orvan
