#include "wendal/orvan/event.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "wendal/orvan/field_values.h"
#include "wendal/orvan/key.h"

namespace orvan {
namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(NewOrvanEventTest, WritesAllElevenKeysWithTheCurrentSecond) {
  // The clock is read on both sides of the call, so a second that passes in between does not fail
  // the test.
  const std::int64_t before = nowSeconds();
  const Event event = NewOrvanEvent("k1", kNotificationTransactionsDownloaded, 0, 0);
  const std::int64_t after = nowSeconds();
  ASSERT_GE(event.Time, before);
  ASSERT_LE(event.Time, after);
  const json::EncodeResult written = json::encode(event);
  ASSERT_TRUE(written) << *written.error;
  // The stamped time is put into the expected text. The unset ids appear as null rather than being
  // left out, and zero floats are written as 0.
  EXPECT_EQ(written.text, R"({"logId":null,"keyId":"k1","keySerialNo":0,"lockId":null,)"
                          R"("lockSerialNo":0,"lockRfId":0,"loggedTime":)" +
                              std::to_string(event.Time) +
                              R"(,"notificationId":27,"longitude":0,"latitude":0,)"
                              R"("logAction":"NONE"})");
}

TEST(NewOrvanEventTest, TakesTheNotificationIdAs32Bits) {
  // 2^32 + 24 does not fit in 32 bits; dropping the high part leaves 24. A negative id keeps its
  // value.
  EXPECT_EQ(NewOrvanEvent("k", (std::int64_t{1} << 32) + 24, 0, 0).NotificationID, 24);
  EXPECT_EQ(NewOrvanEvent("k", -1, 0, 0).NotificationID, -1);
}

TEST(NewOrvanEventTest, CarriesTheGivenPosition) {
  // Both numbers are exact in binary, so comparing them for equality is sound.
  const Event event = NewOrvanEvent("k2", kNotificationKeyLogin, 12.5f, -0.25f);
  EXPECT_EQ(event.Longitude, 12.5f);
  EXPECT_EQ(event.Latitude, -0.25f);
  EXPECT_FALSE(event.LogID.has_value());
  EXPECT_FALSE(event.LockID.has_value());
}

TEST(EventTest, AValueOfTheWrongKindFailsTheDecodeAndTheRestIsRead) {
  Event event;
  // A string and a fraction are given for integer members. Both stay 0, yet logAction after them
  // is still read.
  const json::DecodeResult decoded = json::decode(
      R"({"keyId":"k1","lockRfId":"12","notificationId":1.5,"logAction":"NONE"})", event);
  EXPECT_TRUE(decoded.isTypeError());
  EXPECT_EQ(event.KeyID, "k1");
  EXPECT_EQ(event.RFID, 0);
  EXPECT_EQ(event.NotificationID, 0);
  EXPECT_EQ(event.LogAction, "NONE");
}

TEST(KeyTest, NullCommsInterfaceAndAllowAclLeaveFiveKeys) {
  Key key;
  key.KeyID = "k1";
  key.KeyBoxNo = "b";
  key.SWVersion = "1.2";
  // An empty `Validated` is written as null, while the other two empty optionals are left out.
  EXPECT_EQ(json::encode(key).text,
            R"({"keyId":"k1","userId":"","boxNo":"b","validated":null,"swVersion":"1.2"})");
}

TEST(KeyTest, PresentOptionalsAreWrittenEvenWhenFalse) {
  Key key;
  // Presence decides what is written, not the value.
  key.Validated = false;
  key.CommsInterface = "BT";
  key.AllowACL = false;
  EXPECT_EQ(json::encode(key).text,
            R"({"keyId":"","userId":"","boxNo":"","validated":false,"swVersion":"",)"
            R"("commsInterface":"BT","allowACL":false})");
}

TEST(KeyTest, ReadsTheWireKeys) {
  Key key;
  ASSERT_TRUE(json::decode(R"({"keyId":"k1","userId":"u","boxNo":"9","validated":true,)"
                           R"("swVersion":"2","commsInterface":null,"allowACL":true})",
                           key));
  EXPECT_EQ(key.KeyID, "k1");
  EXPECT_EQ(key.UserID, "u");
  EXPECT_EQ(key.KeyBoxNo, "9");
  // An empty optional never equals true, so this also proves the member was read.
  EXPECT_EQ(key.Validated, true);
  EXPECT_EQ(key.SWVersion, "2");
  EXPECT_FALSE(key.CommsInterface.has_value());
  EXPECT_EQ(key.AllowACL, true);
}

}  // namespace
}  // namespace orvan
