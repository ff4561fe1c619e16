/*
 * Runs ToOrvanEvent over a table of events and compares each record's whole JSON with the expected
 * text. The comparison therefore also covers the members that the conversion leaves null or sets
 * to a constant. The helpers event and withPosition build the inputs, and each case's name becomes
 * part of its test's name.
 */
#include "wendal/converter/to_orvan_event.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/json/codec.h"

namespace converter {
namespace {

struct ConversionCase {
  std::string name;
  dto::Event event;
  std::string json;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ConversionCase; it makes a failing case print as its name.
void PrintTo(const ConversionCase& c, std::ostream* out) {
  *out << c.name;
}

class ToOrvanEventTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ToOrvanEventTest, WritesTheEventLogRecord) {
  const orvan::Event record = ToOrvanEvent(GetParam().event);
  EXPECT_EQ(json::encode(record).text, GetParam().json);
}

dto::Event event(std::int64_t type, std::int64_t rf, std::int32_t serial, std::int32_t time) {
  dto::Event e;
  // The event's own id is set so that the expected "logId":null proves it is not copied into the
  // record.
  e.ID = 99;
  e.KeyId = "key-1";
  e.Type = type;
  e.RF = rf;
  e.Serial = serial;
  e.Time = time;
  return e;
}

// Takes the event by value, so a temporary from event() can be passed and the changed copy
// returned.
dto::Event withPosition(dto::Event e, float longitude, float latitude) {
  e.Longitude = longitude;
  e.Latitude = latitude;
  return e;
}

// The last argument turns each case's name into the test's suffix; GoogleTest needs these to be
// unique and made of letters, digits or underscores. The negative serial, RF id and time check
// that signs survive the conversion.
INSTANTIATE_TEST_SUITE_P(
    Events, ToOrvanEventTest,
    ::testing::Values(
        ConversionCase{
            "WithPosition", withPosition(event(2, 4660, 17, 1700000000), 18.5f, -33.25f),
            R"({"logId":null,"keyId":"key-1","keySerialNo":0,"lockId":null,)"
            R"("lockSerialNo":17,"lockRfId":4660,"loggedTime":1700000000,)"
            R"("notificationId":2,"longitude":18.5,"latitude":-33.25,"logAction":"NONE"})"},
        ConversionCase{"WithoutPosition", event(13, -1, -7, 5),
                       R"({"logId":null,"keyId":"key-1","keySerialNo":0,"lockId":null,)"
                       R"("lockSerialNo":-7,"lockRfId":-1,"loggedTime":5,)"
                       R"("notificationId":13,"longitude":0,"latitude":0,"logAction":"NONE"})"},
        ConversionCase{"NegativeTimeKeepsItsSign", event(1, 1, 1, -2),
                       R"({"logId":null,"keyId":"key-1","keySerialNo":0,"lockId":null,)"
                       R"("lockSerialNo":1,"lockRfId":1,"loggedTime":-2,)"
                       R"("notificationId":1,"longitude":0,"latitude":0,"logAction":"NONE"})"},
        ConversionCase{"TypeCutToLow32Bits", event((std::int64_t{1} << 32) + 7, 1, 1, 1),
                       R"({"logId":null,"keyId":"key-1","keySerialNo":0,"lockId":null,)"
                       R"("lockSerialNo":1,"lockRfId":1,"loggedTime":1,)"
                       R"("notificationId":7,"longitude":0,"latitude":0,"logAction":"NONE"})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace converter
