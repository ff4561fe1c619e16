/*
 * Pins down the event's validity rules and its JSON form. The validity tests walk through tables
 * of boundary values, partly decoded from JSON so that the integer widths count too. The JSON
 * tests cover what is left out, what is bound, which input is refused and how an event prints.
 */
#include "wendal/dto/event.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dto {
namespace {

TEST(EventValidityTest, SerialAndRfRulesFromTheWire) {
  struct Case {
    const char* json;
    bool validSerial;
    bool validRF;
  };
  // 305419896 is 0x12345678 and 4294967295 is 0xFFFFFFFF, the two placeholders. Their neighbours,
  // their negatives and -1 must pass, since the comparison is exact and keeps the sign. The empty
  // object leaves both members 0, which is invalid.
  const Case cases[] = {
      {R"({"rfId":4294967295,"serial":305419896})", false, false},
      {R"({"rfId":-1,"serial":-1})", true, true},
      {R"({})", false, false},
      {R"({"rfId":1,"serial":1})", true, true},
      {R"({"rfId":4294967296,"serial":305419897})", true, true},
      {R"({"rfId":-4294967295,"serial":-305419896})", true, true},
      {R"({"rfId":9223372036854775807,"serial":2147483647})", true, true},
  };
  for (const Case& c : cases) {
    Event event;
    // The JSON text is streamed into each check because the loop would otherwise not tell which
    // case failed.
    ASSERT_TRUE(json::decode(c.json, event)) << c.json;
    EXPECT_EQ(event.ValidSerial(), c.validSerial) << c.json;
    EXPECT_EQ(event.ValidRF(), c.validRF) << c.json;
  }
}

TEST(EventValidityTest, PositionNeedsBothCoordinatesAndNeitherZero) {
  struct Case {
    std::optional<float> longitude;
    std::optional<float> latitude;
    bool valid;
  };
  // -0.0f compares equal to 0 and is refused. 1e-7f passes, because there is no tolerance around
  // zero.
  const Case cases[] = {
      {12.5f, std::nullopt, false}, {std::nullopt, 12.5f, false},
      {12.5f, 0.0f, false},         {0.0f, 12.5f, false},
      {-0.0f, 1.0f, false},         {std::nullopt, std::nullopt, false},
      {12.5f, -3.0f, true},         {1e-7f, 1e-7f, true},
  };
  for (const Case& c : cases) {
    Event event;
    event.Longitude = c.longitude;
    event.Latitude = c.latitude;
    // -999 only marks an absent coordinate in the failure text.
    EXPECT_EQ(event.ValidPosition(), c.valid)
        << c.longitude.value_or(-999) << "," << c.latitude.value_or(-999);
  }
  // A latitude of 0 on the wire is present but still makes the position invalid.
  Event fromWire;
  ASSERT_TRUE(json::decode(R"({"longitude":12.5,"latitude":0})", fromWire));
  EXPECT_FALSE(fromWire.ValidPosition());
}

TEST(EventJsonTest, EmptyMembersAreLeftOut) {
  EXPECT_EQ(json::encode(Event{}).text, "{}");
  Event withId;
  withId.ID = 7;
  EXPECT_EQ(json::encode(withId).text, R"({"id":7})");
}

// For an optional member, omitEmpty looks at presence and not at the value, so a stored 0 is
// written.
TEST(EventJsonTest, PresentZeroCoordinatesAreWritten) {
  Event event;
  event.Type = 3;
  event.Longitude = 0;
  event.Latitude = 0.1f;
  EXPECT_EQ(json::encode(event).text, R"({"type":3,"longitude":0,"latitude":0.1})");
}

// A null coordinate stays absent, the unknown member "extra" is skipped, and the empty second
// object keeps the defaults.
TEST(EventJsonTest, BindsAnUploadInOrder) {
  std::vector<Event> events;
  ASSERT_TRUE(json::decodeStream(
      R"([{"id":1,"keyId":"k1","type":2,"rfId":305419896,"serial":-7,"time":1700000000,)"
      R"("longitude":null,"latitude":4.25,"extra":{"x":1}},{}])",
      events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, 1);
  EXPECT_EQ(events[0].KeyId, "k1");
  EXPECT_EQ(events[0].Type, 2);
  EXPECT_EQ(events[0].RF, 305419896);
  EXPECT_EQ(events[0].Serial, -7);
  EXPECT_EQ(events[0].Time, 1700000000);
  EXPECT_FALSE(events[0].Longitude.has_value());
  EXPECT_EQ(events[0].Latitude, 4.25f);
  EXPECT_EQ(events[1].ID, 0);
}

TEST(EventJsonTest, KeyIdBindsWithoutRegardToCase) {
  Event event;
  ASSERT_TRUE(json::decode(R"({"KEYID":"upper"})", event));
  EXPECT_EQ(event.KeyId, "upper");
  // Every spelling fills the one member; of several, the later one counts.
  ASSERT_TRUE(json::decode(R"({"KeyID":"other","keyId":"exact"})", event));
  EXPECT_EQ(event.KeyId, "exact");
}

// The integers lie just outside the 32-bit range or far beyond it. 1e3 is refused for an integer
// member although its value is whole, and strings are not converted to numbers.
TEST(EventJsonTest, BindFailsForValuesThatDoNotFit) {
  for (const char* json : {
           R"({"serial":2147483648})",
           R"({"serial":-2147483649})",
           R"({"rfId":1.5})",
           R"({"rfId":1e3})",
           R"({"rfId":"12"})",
           R"({"time":4294967296})",
           R"({"type":true})",
           R"({"longitude":"1.5"})",
           R"({"keyId":12})",
       }) {
    Event event;
    const json::DecodeResult decoded = json::decode(json, event);
    EXPECT_TRUE(decoded.isTypeError()) << json;
    EXPECT_FALSE(decoded.message().empty()) << json;
  }
}

TEST(EventJsonTest, PrintsCoordinatesAsReferences) {
  Event event;
  event.ID = 1;
  event.KeyId = "k1";
  event.Latitude = 2;
  const std::string printed = json::printV(event);
  // rfind with position 0 tests for a prefix. The four zeros are type, RF id, serial and time, and
  // <nil> is the absent longitude. The latitude's address can differ from run to run, so the check
  // stops after 0x.
  EXPECT_EQ(printed.rfind("{1 k1 0 0 0 0 <nil> 0x", 0), 0u) << printed;
  EXPECT_EQ(printed.back(), '}');
}

}  // namespace
}  // namespace dto
