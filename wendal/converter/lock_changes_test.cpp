/*
 * Checks the three builders, mostly through their encoded JSON, so that member names, order, nulls
 * and empty strings are pinned along with the values. The cases share eventAt, which fixes
 * everything but the coordinates.
 */
#include "wendal/converter/lock_changes.h"

#include <gtest/gtest.h>

#include "wendal/orvan/field_values.h"

namespace converter {
namespace {

dto::Event eventAt(std::optional<float> longitude, std::optional<float> latitude) {
  dto::Event event;
  event.KeyId = "k1";
  event.RF = 0x1234;
  event.Serial = 99;
  event.Time = 1700000000;
  event.Longitude = longitude;
  event.Latitude = latitude;
  return event;
}

TEST(NewLockTest, RegistersAnUnknownDiscoveredBluetoothLock) {
  // The RF id 0x1234 from eventAt appears in decimal, as 4660.
  EXPECT_EQ(json::encode(NewLock(eventAt(std::nullopt, std::nullopt))).text,
            R"({"lockId":"","rfId":4660,"serialNo":99,"description":"","longitude":null,)"
            R"("latitude":null,"state":"UNKNOWN","commissionState":"DISCOVERED","type":0,)"
            R"("commsInterface":"BT","replacementRfId":null,"replacementSerialNo":null})");
  const orvan::Lock placed = NewLock(eventAt(1.5f, 0.0f));
  EXPECT_EQ(placed.Longitude, 1.5f);
  // A present 0 must stay a value: an empty optional would not compare equal to 0.0f.
  EXPECT_EQ(placed.Latitude, 0.0f);
}

TEST(NewLockStateChangeTest, SendsZeroForAbsentCoordinates) {
  // One absent and one present coordinate cover both the fallback to 0 and the plain copy.
  const orvan::LockState change =
      NewLockStateChange("L1", eventAt(std::nullopt, 2.5f), orvan::kLockStateOpen);
  // The lock id is checked on the member because the encoded change does not contain it.
  EXPECT_EQ(change.LockID, "L1");
  EXPECT_EQ(json::encode(change).text,
            R"({"timeUpdated":1700000000,"latitude":2.5,"longitude":0,"commissionState":"",)"
            R"("state":"OPEN","keyId":"k1"})");
}

TEST(NewLockCommissionChangeTest, LeavesTheLockStateEmpty) {
  const orvan::LockState change =
      NewLockCommissionChange("L1", eventAt(3.0f, 4.0f), orvan::kCommissionCommissioned);
  EXPECT_EQ(json::encode(change).text,
            R"({"timeUpdated":1700000000,"latitude":4,"longitude":3,)"
            R"("commissionState":"COMMISSIONED","state":"","keyId":"k1"})");
}

}  // namespace
}  // namespace converter
