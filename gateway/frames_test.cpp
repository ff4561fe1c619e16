/*
 * Fixes the exact JSON text of update frames: key names, order, which members disappear and how
 * floats are written. Most tests build a record, pass it through jsonOf() and compare the complete
 * text, so a change to a member table in the header shows up here. The last test calls the encoder
 * itself, because it expects a failure that jsonOf() would report as an error.
 */
#include "gateway/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/codec.h"

namespace gateway {
namespace {

template <class T>
std::string jsonOf(const T& value) {
  const json::EncodeResult written = json::encode(value);
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns a string.
  EXPECT_TRUE(written.ok()) << written.error.value_or("");
  return written.text;
}

// Shows the smallest possible frame, with just the two members that have no omitEmpty beside the
// enclosing objects.
TEST(FrameJsonTest, EmptyFrameKeepsTheAlwaysWrittenMembers) {
  EXPECT_EQ(jsonOf(ResultFrameStruct{}),
            R"({"update":{"battery_level":0},"meta_info":{"serial":""}})");
}

TEST(FrameJsonTest, EveryMemberInDeclarationOrder) {
  ResultFrameStruct frame;
  // A reference, so the assignments below fill the frame itself; the same goes for meta.
  UpdateFrameStruct& update = frame.Update;
  update.BatteryLevel = 87;
  update.Accelerometer = {{.ID = 1, .X = 1, .Y = 2, .Z = 3, .Alert = true}};
  update.GPS = {{.ID = 1, .Latitude = 33.8782f, .Longitude = -13.3572f, .Alert = false}};
  // The absent alert must leave no key, while the GPS alert of false above must appear as
  // "alert":false.
  update.Temperature = {{.ID = 1, .Measurement = 23, .Alert = std::nullopt}};
  update.Humidity = {{.ID = 2, .Measurement = 45, .Alert = std::nullopt}};
  update.AirPressure = {{.ID = 3, .Measurement = 10, .Alert = std::nullopt}};
  update.AmbientLight = {{.ID = 4, .Measurement = 32, .Alert = std::nullopt}};
  // The braces stand for the optional, the list and the record. The quotes in the label check that
  // strings are escaped.
  update.DigitalInputs = {{{.ID = 1, .Label = "Door \"A\"", .Status = false}}};
  MetaInfoStruct& meta = frame.MetaInfo;
  meta.Serial = "1A2B3C";
  meta.DeviceType = "Sigfox";
  meta.MessageType = "Trend Frame";
  meta.MoteEui = "mote";
  meta.AppEui = "app";
  meta.GatewayEui = "gateway";
  meta.SequenceNo = 42;
  meta.Received = "1571234567";
  // Must come out as 12.34; widening the float to double first would bring in extra digits.
  meta.Snr = 12.34f;
  meta.Rssi = -101.5f;
  EXPECT_EQ(
      jsonOf(frame),
      R"({"update":{"battery_level":87,"accelerometer":[{"id":1,"x":1,"y":2,"z":3,"alert":true}],)"
      R"("GPS":[{"id":1,"latitude":33.8782,"longitude":-13.3572,"alert":false}],)"
      R"("temperature":[{"id":1,"measurement":23}],"humidity":[{"id":2,"measurement":45}],)"
      R"("air_pressure":[{"id":3,"measurement":10}],"ambient_light":[{"id":4,"measurement":32}],)"
      R"("digital_event":[{"id":1,"label":"Door \"A\"","status":false}]},)"
      R"("meta_info":{"serial":"1A2B3C","device_type":"Sigfox","message_type":"Trend Frame",)"
      R"("mote_eui":"mote","app_eui":"app","gateway_eui":"gateway","sequence_no":42,)"
      R"("received":"1571234567","snr":12.34,"rssi":-101.5}})");
}

// For an optional, omitEmpty asks whether a value is present, not whether it is zero. The sign of
// -0.0f is kept and written as -0.
TEST(FrameJsonTest, PresentZeroOptionalsAreWritten) {
  EXPECT_EQ(jsonOf(AccelerometerStruct{.ID = 0, .X = 0, .Y = 0, .Z = 0, .Alert = false}),
            R"({"id":0,"x":0,"y":0,"z":0,"alert":false})");
  EXPECT_EQ(jsonOf(GPSStruct{.ID = 0, .Latitude = 0.0f, .Longitude = -0.0f, .Alert = false}),
            R"({"id":0,"latitude":0,"longitude":-0,"alert":false})");
  EXPECT_EQ(jsonOf(MeasurementStruct{.ID = 0, .Measurement = 0, .Alert = false}),
            R"({"id":0,"measurement":0,"alert":false})");
  EXPECT_EQ(jsonOf(DigitalEventStruct{}), R"({"id":0,"label":"","status":false})");
}

TEST(FrameJsonTest, AbsentOptionalsAreLeftOut) {
  // Y lies between two absent axes, so a stray comma or a null in place of a missing member would
  // show.
  EXPECT_EQ(jsonOf(AccelerometerStruct{
                .ID = 1, .X = std::nullopt, .Y = 5, .Z = std::nullopt, .Alert = std::nullopt}),
            R"({"id":1,"y":5})");
  EXPECT_EQ(jsonOf(GPSStruct{
                .ID = 1, .Latitude = 1.5f, .Longitude = std::nullopt, .Alert = std::nullopt}),
            R"({"id":1,"latitude":1.5})");
  EXPECT_EQ(jsonOf(MeasurementStruct{.ID = 1, .Measurement = std::nullopt, .Alert = true}),
            R"({"id":1,"alert":true})");
}

TEST(FrameJsonTest, DigitalEventsLeftOutOnlyWhenAbsent) {
  UpdateFrameStruct update;
  EXPECT_EQ(jsonOf(update), R"({"battery_level":0})");
  // Creates an empty list inside the optional, which is a different state from no list at all.
  update.DigitalInputs.emplace();
  EXPECT_EQ(jsonOf(update), R"({"battery_level":0,"digital_event":[]})");
}

// Each value must be written with just enough digits to identify the float: 0.1f as 0.1 and
// 838.86066f with all eight digits.
TEST(FrameJsonTest, CoordinatesAreShortestSinglePrecisionTexts) {
  const struct {
    float value;
    std::string text;
  } cases[] = {
      {33.8782f, "33.8782"},     {-13.3572f, "-13.3572"},   {-0.0001f, "-0.0001"},
      {838.86066f, "838.86066"}, {-838.8608f, "-838.8608"}, {0.1f, "0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonOf(GPSStruct{
                  .ID = 1, .Latitude = c.value, .Longitude = std::nullopt, .Alert = std::nullopt}),
              R"({"id":1,"latitude":)" + c.text + "}");
  }
}

// JSON has no notation for NaN or infinity, so the encoder has to report an error.
TEST(FrameJsonTest, NonFiniteSnrFailsTheEncoding) {
  for (const float snr :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    ResultFrameStruct frame;
    frame.MetaInfo.Snr = snr;
    const json::EncodeResult written = json::encode(frame);
    EXPECT_FALSE(written.ok());
    // No partial text is left that a caller could send by mistake.
    EXPECT_TRUE(written.text.empty());
  }
}

}  // namespace
}  // namespace gateway
