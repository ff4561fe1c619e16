/*
 * Pins down how lock records are read from and written to JSON. Decoding forgives values of the
 * wrong kind but not broken syntax, and it replaces the whole target, which several tests rely on
 * when they reuse or prefill a record. Encoding is compared as exact text, so key order, nulls and
 * float formatting are part of what is checked. The replacement flag is tested both on fields set
 * directly and on decoded ones.
 */
#include "wendal/orvan/lock.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvan {
namespace {

// One JSON text and the coordinates it must give: nullopt for null or missing, 0 for a value that
// cannot be used.
struct CoordinateCase {
  const char* json;
  std::optional<float> longitude;
  std::optional<float> latitude;
};

TEST(LockDecodeTest, CoordinatesReadTolerantly) {
  // 1e39 lies beyond the float range of about 3.4e38, so it reads as 0 instead of failing. In the
  // last row the string under the exact key still gives null although 5 follows under "Longitude",
  // because the string test looks at exact keys.
  const CoordinateCase cases[] = {
      {R"({"longitude":51.5,"latitude":"n/a"})", 51.5f, std::nullopt},
      {R"({"longitude":"n/a","latitude":4.25})", std::nullopt, 4.25f},
      {R"({"longitude":true,"latitude":null})", 0.0f, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"({"longitude":{},"latitude":[]})", 0.0f, 0.0f},
      {R"({"longitude":1e39,"latitude":-1e39})", 0.0f, 0.0f},
      // Only the exact key turns a string into null; a case-insensitive match reads as 0.
      {R"({"Longitude":"x","LATITUDE":"y"})", 0.0f, 0.0f},
      // Of a key given twice the later value counts, for the string test too.
      {R"({"longitude":"x","longitude":2})", 2.0f, std::nullopt},
      {R"({"longitude":3,"longitude":"x"})", std::nullopt, std::nullopt},
      {R"({"longitude":"x","Longitude":5})", std::nullopt, std::nullopt},
  };
  for (const CoordinateCase& c : cases) {
    Lock lock;
    EXPECT_TRUE(json::decode(c.json, lock)) << c.json;
    EXPECT_EQ(lock.Longitude, c.longitude) << c.json;
    EXPECT_EQ(lock.Latitude, c.latitude) << c.json;
  }
}

TEST(LockDecodeTest, WrongKindsNeverFailAndLeaveZero) {
  Lock lock;
  // 3000000000 is above the 32-bit maximum of 2147483647 and 1.5 is no integer, so both count as
  // wrong kinds. The good "state" after the bad members shows that decoding goes on past them.
  const json::DecodeResult decoded =
      json::decode(R"({"lockId":"L1","rfId":"12","serialNo":3000000000,"type":1.5,"state":"OPEN",)"
                   R"("replacementRfId":"9","replacementSerialNo":false})",
                   lock);
  ASSERT_TRUE(decoded) << decoded.message();
  EXPECT_EQ(lock.LockID, "L1");
  EXPECT_EQ(lock.RFID, 0);
  EXPECT_EQ(lock.Serial, 0);
  EXPECT_EQ(lock.Type, 0);
  EXPECT_EQ(lock.State, "OPEN");
  // A nullable member of the wrong kind holds its zero value, it is not null.
  EXPECT_EQ(lock.ReplacementRFID, std::optional<std::int64_t>(0));
  EXPECT_EQ(lock.ReplacementSerial, std::optional<std::int32_t>(0));
}

TEST(LockDecodeTest, AnyJsonValueGivesARecordThatReplacesTheTarget) {
  for (const char* value : {"42", "\"text\"", "[1,2]", "true", "null", "{}"}) {
    Lock lock;
    // Prefilled so that a decode that merely skipped an unusable value would leave these behind
    // and be caught.
    lock.LockID = "stale";
    lock.Longitude = 1;
    lock.ReplacementSerial = 7;
    EXPECT_TRUE(json::decode(value, lock)) << value;
    EXPECT_EQ(lock.LockID, "") << value;
    EXPECT_FALSE(lock.Longitude.has_value()) << value;
    EXPECT_FALSE(lock.ReplacementSerial.has_value()) << value;
  }
}

// The tolerance is for kinds, not for syntax: empty text and an object cut off in the middle are
// both rejected.
TEST(LockDecodeTest, TextThatIsNotJsonFails) {
  Lock lock;
  EXPECT_FALSE(json::decode("", lock));
  EXPECT_FALSE(json::decode("{\"lockId\":", lock));
}

// The numbers all differ, so a key bound to the wrong numeric member would show.
TEST(LockDecodeTest, ReadsEveryMember) {
  Lock lock;
  ASSERT_TRUE(
      json::decode(R"({"lockId":"L1","rfId":-5,"serialNo":7,"description":"door","longitude":1.5,)"
                   R"("latitude":-2.25,"state":"CLOSED","commissionState":"DISCOVERED","type":2,)"
                   R"("commsInterface":"BT","replacementRfId":9,"replacementSerialNo":11})",
                   lock));
  EXPECT_EQ(lock.LockID, "L1");
  EXPECT_EQ(lock.RFID, -5);
  EXPECT_EQ(lock.Serial, 7);
  EXPECT_EQ(lock.Description, "door");
  EXPECT_EQ(lock.Longitude, 1.5f);
  EXPECT_EQ(lock.Latitude, -2.25f);
  EXPECT_EQ(lock.State, "CLOSED");
  EXPECT_EQ(lock.CommissionState, "DISCOVERED");
  EXPECT_EQ(lock.Type, 2);
  EXPECT_EQ(lock.CommsInterface, "BT");
  EXPECT_EQ(lock.ReplacementRFID, 9);
  EXPECT_EQ(lock.ReplacementSerial, 11);
}

TEST(LockDecodeTest, NestedLocksReadTolerantlyToo) {
  std::vector<Lock> locks;
  // Elements of a list must go through Lock's own decoder, or "rfId":"y" would fail the whole
  // list. The null element still takes a place, which keeps "L2" at index 2.
  ASSERT_TRUE(json::decode(R"([{"latitude":"x","rfId":"y"},null,{"lockId":"L2"}])", locks));
  ASSERT_EQ(locks.size(), 3u);
  EXPECT_FALSE(locks[0].Latitude.has_value());
  EXPECT_EQ(locks[2].LockID, "L2");
}

TEST(LockEncodeTest, WritesTwelveKeysInOrderWithNullsAndShortestFloats) {
  Lock lock;
  lock.LockID = "L1";
  // This is 2^32 - 1, which does not fit a signed 32-bit integer, so it also checks that the RF id
  // stays 64 bits wide on its way out.
  lock.RFID = 4294967295;
  lock.Serial = -1;
  // Must be written as 0.1. Widened to double first, the same float would print as
  // 0.10000000149011612.
  lock.Longitude = 0.1f;
  lock.State = "UNKNOWN";
  lock.CommissionState = "DISCOVERED";
  lock.CommsInterface = "BT";
  const json::EncodeResult written = json::encode(lock);
  ASSERT_TRUE(written) << *written.error;
  EXPECT_EQ(written.text,
            R"({"lockId":"L1","rfId":4294967295,"serialNo":-1,"description":"","longitude":0.1,)"
            R"("latitude":null,"state":"UNKNOWN","commissionState":"DISCOVERED","type":0,)"
            R"("commsInterface":"BT","replacementRfId":null,"replacementSerialNo":null})");
}

// JSON has no notation for NaN or infinity, so the encoder has to report an error.
TEST(LockEncodeTest, AFloatThatIsNotFiniteFailsTheEncoding) {
  Lock lock;
  lock.Latitude = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(json::encode(lock).ok());
  lock.Latitude = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(json::encode(lock).ok());
}

TEST(FlaggedForReplacementTest, NeedsAReplacementValueOtherThanZero) {
  struct Case {
    std::optional<std::int64_t> rf;
    std::optional<std::int32_t> serial;
    bool flagged;
  };
  // The row {0, 7} matters most: an RF id of 0 must not hide a serial that is set. Negative values
  // count as set too, since the test is for nonzero and not for positive.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {0, std::nullopt, false},
      {0, 0, false},
      {0, 7, true},
      {std::nullopt, 7, true},
      {5, std::nullopt, true},
      {-1, 0, true},
      {std::nullopt, -3, true},
  };
  for (const Case& c : cases) {
    Lock lock;
    lock.ReplacementRFID = c.rf;
    lock.ReplacementSerial = c.serial;
    // -99 stands for null in the failure message; no row uses it as a value.
    EXPECT_EQ(lock.FlaggedForReplacement(), c.flagged)
        << c.rf.value_or(-99) << " " << c.serial.value_or(-99);
  }
}

TEST(FlaggedForReplacementTest, ReadFromTheWire) {
  Lock lock;
  ASSERT_TRUE(json::decode(R"({"replacementRfId":0,"replacementSerialNo":7})", lock));
  EXPECT_TRUE(lock.FlaggedForReplacement());
  // The same lock is decoded again on purpose: the 7 from the first text must be gone, or the lock
  // would still be flagged.
  ASSERT_TRUE(json::decode(R"({"replacementRfId":0,"replacementSerialNo":null})", lock));
  EXPECT_FALSE(lock.FlaggedForReplacement());
  ASSERT_TRUE(json::decode(R"({})", lock));
  EXPECT_FALSE(lock.FlaggedForReplacement());
}

TEST(LockStateTest, WritesSixKeysWithoutTheLockId) {
  LockState state;
  state.LockID = "L1";
  state.TimeUpdated = 1700000000;
  // Small enough to be written with an exponent, as 1e-7. The commission state is left unset to
  // show that an empty string is still written.
  state.Latitude = 1e-7f;
  state.Longitude = 12.5f;
  state.State = "OPEN";
  state.KeyID = "k1";
  const json::EncodeResult written = json::encode(state);
  ASSERT_TRUE(written) << *written.error;
  EXPECT_EQ(written.text, R"({"timeUpdated":1700000000,"latitude":1e-7,"longitude":12.5,)"
                          R"("commissionState":"","state":"OPEN","keyId":"k1"})");
}

// The json::neverWritten mark blocks reading as well, so LockID has to be set by the code that
// builds the record.
TEST(LockStateTest, NeverReadsALockIdEither) {
  LockState state;
  ASSERT_TRUE(json::decode(R"({"lockId":"L9","keyId":"k1"})", state));
  EXPECT_EQ(state.LockID, "");
  EXPECT_EQ(state.KeyID, "k1");
}

}  // namespace
}  // namespace orvan
