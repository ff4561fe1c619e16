#include "gateway/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/log/log.h"
#include "core/text/hex.h"

namespace gateway {
namespace {

// Payload bytes from hex digits written with blanks between the bytes: "00 05 11".
std::string bytesOf(std::string hex) {
  std::erase(hex, ' ');
  const std::optional<std::string> bytes = text::hexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

std::vector<std::string> jsonOf(const std::vector<ResultFrameStruct>& frames) {
  std::vector<std::string> texts;
  for (const ResultFrameStruct& frame : frames) {
    const json::EncodeResult written = json::encode(frame);
    EXPECT_TRUE(written.ok()) << written.error.value_or("");
    texts.push_back(written.text);
  }
  return texts;
}

std::string alertFrame(const std::string& update) {
  return R"({"update":)" + update + R"(,"meta_info":{"serial":"","message_type":"Alert Frame"}})";
}

std::string trendFrame(const std::string& update) {
  return R"({"update":)" + update + R"(,"meta_info":{"serial":"","message_type":"Trend Frame"}})";
}

// Alarm flags byte 0x11: battery and accelerometer alarms on, the others off.
constexpr std::string_view kAlarms11 =
    R"("battery_level":1,"accelerometer":[{"id":1,"alert":true}],)"
    R"("temperature":[{"id":1,"alert":false}],"humidity":[{"id":1,"alert":false}],)"
    R"("air_pressure":[{"id":1,"alert":false}])";

// Alarm flags 0x1F, or the padding 0xFF: every alarm on.
constexpr std::string_view kEveryAlarm =
    R"("battery_level":1,"accelerometer":[{"id":1,"alert":true}],)"
    R"("temperature":[{"id":1,"alert":true}],"humidity":[{"id":1,"alert":true}],)"
    R"("air_pressure":[{"id":1,"alert":true}])";

// Alarm flags 0x00: every alarm off.
constexpr std::string_view kNoAlarm =
    R"("battery_level":0,"accelerometer":[{"id":1,"alert":false}],)"
    R"("temperature":[{"id":1,"alert":false}],"humidity":[{"id":1,"alert":false}],)"
    R"("air_pressure":[{"id":1,"alert":false}])";

// The update of an alert frame: its alarms, then its digital events.
std::string alertUpdate(std::string_view alarms, const std::string& digitalEvents) {
  return "{" + std::string(alarms) + R"(,"digital_event":)" + digitalEvents + "}";
}

// Inputs 1 to 3; input 2 inverts.
const std::vector<DigitalInput> kThreeInputs = {
    {.ID = 1, .Label = "L1", .Invert = std::nullopt},
    {.ID = 2, .Label = "L2", .Invert = true},
    {.ID = 3, .Label = "L3", .Invert = std::nullopt},
};

struct PayloadCase {
  std::string name;
  std::string payloadHex;
  std::vector<DigitalInput> inputs;
  std::vector<std::string> frames;
};
// Test names carry the case's name; without this gtest would print the struct's raw bytes.
void PrintTo(const PayloadCase& c, std::ostream* out) {
  *out << c.name;
}

class ProcessDataTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(ProcessDataTest, GivesTheFramesOfThePayload) {
  const PayloadCase& c = GetParam();
  EXPECT_THAT(jsonOf(ProcessData(bytesOf(c.payloadHex), c.inputs)),
              testing::ElementsAreArray(c.frames));
}

const std::string kGpsTrend = trendFrame(
    R"({"battery_level":100,"GPS":[{"id":1,"latitude":33.8782,"longitude":-13.3572}],)"
    R"("temperature":[{"id":1,"measurement":23}],"humidity":[{"id":1,"measurement":45}],)"
    R"("air_pressure":[{"id":1,"measurement":10}],"ambient_light":[{"id":1,"measurement":32}]})");

const std::string kNoPosition = R"("GPS":[{"id":1,"latitude":-0.0001,"longitude":-0.0001}])";

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProcessDataTest,
    testing::Values(
        PayloadCase{
            "AlertReportsRawInputBits",
            "00 05 11",
            kThreeInputs,
            {alertFrame(alertUpdate(kAlarms11, R"([{"id":1,"label":"L1","status":true},)"
                                               R"({"id":2,"label":"L2","status":false},)"
                                               R"({"id":3,"label":"L3","status":true}])"))}},
        PayloadCase{"CombinedInvertsAndAddsTrend",
                    "03 05 11 64 17 2D",
                    kThreeInputs,
                    {alertFrame(alertUpdate(kAlarms11, R"([{"id":1,"label":"L1","status":true},)"
                                                       R"({"id":2,"label":"L2","status":true},)"
                                                       R"({"id":3,"label":"L3","status":true}])")),
                     trendFrame(R"({"battery_level":100,"temperature":[{"id":1,"measurement":23}],)"
                                R"("humidity":[{"id":1,"measurement":45}]})")}},
        PayloadCase{"CombinedInvertsOnlyWhenInvertIsTrue",
                    "03 07 00 64 17 2D",
                    {{.ID = 1, .Label = "A", .Invert = false},
                     {.ID = 2, .Label = "B", .Invert = std::nullopt},
                     {.ID = 3, .Label = "C", .Invert = true}},
                    {alertFrame(alertUpdate(kNoAlarm, R"([{"id":1,"label":"A","status":true},)"
                                                      R"({"id":2,"label":"B","status":true},)"
                                                      R"({"id":3,"label":"C","status":false}])")),
                     trendFrame(R"({"battery_level":100,"temperature":[{"id":1,"measurement":23}],)"
                                R"("humidity":[{"id":1,"measurement":45}]})")}},
        PayloadCase{"EveryAlarmFlag", "00 00 1F", {}, {alertFrame(alertUpdate(kEveryAlarm, "[]"))}},
        PayloadCase{"AlarmBitsFiveToSevenIgnored",
                    "00 00 E0",
                    {},
                    {alertFrame(alertUpdate(kNoAlarm, "[]"))}},
        PayloadCase{
            "InputEightIsTheHighBit",
            "00 80 00",
            {{.ID = 8, .Label = "L8", .Invert = std::nullopt},
             {.ID = 1, .Label = "L1", .Invert = std::nullopt}},
            {alertFrame(alertUpdate(kNoAlarm, R"([{"id":8,"label":"L8","status":true},)"
                                              R"({"id":1,"label":"L1","status":false}])"))}},
        PayloadCase{
            "InputsOutOfRangeSkippedAndRepeatedIdsReportedTwice",
            "00 02 11",
            {{.ID = 9, .Label = "Nine", .Invert = std::nullopt},
             {.ID = 2, .Label = "First", .Invert = std::nullopt},
             {.ID = 0, .Label = "Zero", .Invert = std::nullopt},
             {.ID = 2, .Label = "Again", .Invert = std::nullopt}},
            {alertFrame(alertUpdate(kAlarms11, R"([{"id":2,"label":"First","status":true},)"
                                               R"({"id":2,"label":"Again","status":true}])"))}},
        PayloadCase{
            "ShortAlertPadsAlarmFlagsAsAllSet",
            "00 01",
            kThreeInputs,
            {alertFrame(alertUpdate(kEveryAlarm, R"([{"id":1,"label":"L1","status":true},)"
                                                 R"({"id":2,"label":"L2","status":false},)"
                                                 R"({"id":3,"label":"L3","status":false}])"))}},
        PayloadCase{
            "ShortCombinedPadsTheRest",
            "03 00",
            {},
            {alertFrame(alertUpdate(kEveryAlarm, "[]")), trendFrame(R"({"battery_level":255})")}},
        PayloadCase{"TrendWithPosition", "01 64 17 2D 0A 20 05 2B 5E FD F6 3C", {}, {kGpsTrend}},
        PayloadCase{"BytesAfterTheTwelfthIgnored",
                    "01 64 17 2D 0A 20 05 2B 5E FD F6 3C 99 AA",
                    {},
                    {kGpsTrend}},
        PayloadCase{"FirstFfEndsThePayload",
                    "01 64 17 2D FF 20 05 2B 5E FD F6 3C",
                    {},
                    {trendFrame(R"({"battery_level":100,)" + kNoPosition +
                                R"(,"temperature":[{"id":1,"measurement":23}],)"
                                R"("humidity":[{"id":1,"measurement":45}]})")}},
        PayloadCase{"ShortTrendPaddedWithFf",
                    "01 64 17",
                    {},
                    {trendFrame(R"({"battery_level":100,)" + kNoPosition +
                                R"(,"temperature":[{"id":1,"measurement":23}]})")}},
        PayloadCase{"BatteryFfIsPassedOn",
                    "01 FF",
                    {},
                    {trendFrame(R"({"battery_level":255,)" + kNoPosition + "}")}},
        PayloadCase{"SmallestPositiveAndNegativeCoordinates",
                    "01 00 00 00 00 00 00 00 01 80 00 01",
                    {},
                    {trendFrame(R"({"battery_level":0,)"
                                R"("GPS":[{"id":1,"latitude":0.0001,"longitude":-838.86066}],)"
                                R"("temperature":[{"id":1,"measurement":0}],)"
                                R"("humidity":[{"id":1,"measurement":0}],)"
                                R"("air_pressure":[{"id":1,"measurement":0}],)"
                                R"("ambient_light":[{"id":1,"measurement":0}]})")}},
        PayloadCase{"TrendWithMotion",
                    "02 64 17 2D 0A 20 01 02 03 04 05 06",
                    kThreeInputs,
                    {trendFrame(R"({"battery_level":100,)"
                                R"("accelerometer":[{"id":1,"x":258,"y":772,"z":1286}],)"
                                R"("temperature":[{"id":1,"measurement":23}],)"
                                R"("humidity":[{"id":1,"measurement":45}],)"
                                R"("air_pressure":[{"id":1,"measurement":10}],)"
                                R"("ambient_light":[{"id":1,"measurement":32}]})")}},
        PayloadCase{"LargestMotionValues",
                    "02 00 00 00 00 00 FE FE 00 00 FE 00",
                    {},
                    {trendFrame(R"({"battery_level":0,)"
                                R"("accelerometer":[{"id":1,"x":65278,"y":0,"z":65024}],)"
                                R"("temperature":[{"id":1,"measurement":0}],)"
                                R"("humidity":[{"id":1,"measurement":0}],)"
                                R"("air_pressure":[{"id":1,"measurement":0}],)"
                                R"("ambient_light":[{"id":1,"measurement":0}]})")}},
        PayloadCase{"MissingMotionReading",
                    "02 64 17 2D 0A 20 01 02 03 04 FF FF",
                    {},
                    {trendFrame(R"({"battery_level":100,"temperature":[{"id":1,"measurement":23}],)"
                                R"("humidity":[{"id":1,"measurement":45}],)"
                                R"("air_pressure":[{"id":1,"measurement":10}],)"
                                R"("ambient_light":[{"id":1,"measurement":32}]})")}},
        PayloadCase{
            "ShortMotionHasBatteryOnly", "02 64", {}, {trendFrame(R"({"battery_level":100})")}},
        PayloadCase{
            "FrameTypeFourGivesNothing", "04 05 11 64 17 2D 0A 20 05 2B 5E FD", kThreeInputs, {}},
        PayloadCase{"FrameType128GivesNothing", "80 05 11", kThreeInputs, {}},
        PayloadCase{"FrameType255GivesNothing", "FF FF", kThreeInputs, {}},
        PayloadCase{"EmptyPayloadGivesNothing", "", kThreeInputs, {}},
        PayloadCase{"OneBytePayloadGivesNothing", "00", kThreeInputs, {}}),
    [](const testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

TEST(NoDigitalInputsTest, AlertFrameCarriesAnEmptyEventList) {
  const std::vector<ResultFrameStruct> frames = ProcessData(bytesOf("00 FF 00"), {});
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].Update.DigitalInputs.has_value());
  EXPECT_TRUE(frames[0].Update.DigitalInputs->empty());
  EXPECT_THAT(jsonOf(frames)[0], testing::HasSubstr(R"("digital_event":[])"));
}

TEST(CoordinateTest, ExtremesInSinglePrecision) {
  const PaddedPayload p = {1, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00};
  const std::vector<ResultFrameStruct> frames = buildOriginalFrame(p, {});
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].Update.GPS.size(), 1u);
  EXPECT_EQ(frames[0].Update.GPS[0].Latitude, 838.86066f);
  EXPECT_EQ(frames[0].Update.GPS[0].Longitude, -838.8608f);
  EXPECT_THAT(jsonOf(frames)[0],
              testing::HasSubstr(R"("GPS":[{"id":1,"latitude":838.86066,"longitude":-838.8608}])"));
}

TEST(CombinedFrameTest, TypeThreeIsNotAnOriginalFrame) {
  PaddedPayload p;
  p.fill(0);
  p[0] = 3;
  EXPECT_TRUE(buildOriginalFrame(p, kThreeInputs).empty());
  EXPECT_EQ(buildCombinedFrame(p, kThreeInputs).size(), 2u);
}

// Twelve bytes, none of them 0xFF, after the frame type.
std::string fullPayload(std::uint8_t frameType) {
  std::string payload = bytesOf("00 05 11 64 17 2D 0A 20 05 2B 5E FD F6 3C");
  payload[0] = static_cast<char>(frameType);
  return payload;
}

std::size_t framesOfType(std::uint8_t frameType) {
  if (frameType == 3) return 2;
  return frameType < 3 ? 1 : 0;
}

// Every prefix of a payload is decoded from a buffer of exactly its size, so that a read past the
// end is caught by the sanitizers, and decodes as the prefix filled up with 0xFF.
TEST(PayloadLengthTest, EveryPrefixDecodesAsIfPaddedWithFf) {
  for (const std::uint8_t frameType : {0, 1, 2, 3, 4, 200, 255}) {
    const std::string full = fullPayload(frameType);
    for (std::size_t length = 0; length <= full.size(); ++length) {
      SCOPED_TRACE(testing::Message() << "type " << int{frameType} << " length " << length);
      auto exact = std::make_unique<char[]>(length);
      std::copy_n(full.begin(), length, exact.get());
      const std::vector<ResultFrameStruct> frames =
          ProcessData(std::string_view(exact.get(), length), kThreeInputs);
      if (length < 2) {
        EXPECT_TRUE(frames.empty());
        continue;
      }
      EXPECT_EQ(frames.size(), framesOfType(frameType));
      std::string padded = full.substr(0, std::min<std::size_t>(length, 12));
      padded.resize(12, '\xFF');
      EXPECT_EQ(frames, ProcessData(padded, kThreeInputs));
    }
  }
}

TEST(PayloadLengthTest, FirstFfFromPositionTwoOnEndsThePayload) {
  for (const std::uint8_t frameType : {0, 1, 2, 3}) {
    const std::string full = fullPayload(frameType).substr(0, 12);
    for (std::size_t position = 2; position < full.size(); ++position) {
      SCOPED_TRACE(testing::Message() << "type " << int{frameType} << " position " << position);
      std::string marked = full;
      marked[position] = '\xFF';
      EXPECT_EQ(ProcessData(marked, kThreeInputs),
                ProcessData(full.substr(0, position), kThreeInputs));
    }
  }
}

TEST(PayloadLengthTest, FfInTheFirstTwoBytesIsKept) {
  const std::vector<ResultFrameStruct> frames = ProcessData(bytesOf("00 FF 11"), kThreeInputs);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].Update.DigitalInputs.has_value());
  for (const DigitalEventStruct& event : *frames[0].Update.DigitalInputs) {
    EXPECT_TRUE(event.Status) << event.Label;
  }
  EXPECT_EQ(frames[0].Update.BatteryLevel, 1);
}

struct HexCase {
  std::string name;
  std::string text;
  std::string bytesHex;  // expected bytes, as hex digits
  bool failed;
};
void PrintTo(const HexCase& c, std::ostream* out) {
  *out << c.name;
}

class DecodeHexPayloadTest : public testing::TestWithParam<HexCase> {};

TEST_P(DecodeHexPayloadTest, DecodesAsFarAsTheTextAllows) {
  const HexCase& c = GetParam();
  const HexPayload decoded = DecodeHexPayload(c.text);
  EXPECT_EQ(text::hexEncode(decoded.bytes), c.bytesHex);
  EXPECT_EQ(decoded.error.has_value(), c.failed) << decoded.error.value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeHexPayloadTest,
    testing::Values(HexCase{"Empty", "", "", false},
                    HexCase{"EitherCase", "0aFf1B", "0aff1b", false},
                    HexCase{"OddLengthDecodesNothing", "0105110", "000000", true},
                    HexCase{"OneDigit", "7", "", true},
                    HexCase{"BadDigitKeepsBytesBefore", "01g511", "010000", true},
                    HexCase{"BadSecondDigitOfPair", "01051x", "010500", true},
                    HexCase{"BadFirstPair", "zz0511", "000000", true},
                    HexCase{"NonAsciiByte", "01\xC3\xA9", "0100", true}),
    [](const testing::TestParamInfo<HexCase>& info) { return info.param.name; });

TEST(DecodeHexPayloadTest, ErrorsSayWhatWasWrong) {
  EXPECT_EQ(DecodeHexPayload("123").error, "odd length hex text [3]");
  EXPECT_EQ(DecodeHexPayload("01g5").error, "invalid hex digit in [g5] at position [2]");
}

// Log lines are dropped unless a test captures them.
void discardLogLines() {
  logging::setSinkForTesting([](std::string_view) {});
}

class QuietLogging : public testing::Environment {
 public:
  void SetUp() override { discardLogLines(); }
  void TearDown() override { logging::setSinkForTesting(nullptr); }
};
const testing::Environment* const kQuietLogging =
    testing::AddGlobalTestEnvironment(new QuietLogging);

// Captures the log lines of one test as JSON objects.
class PayloadLogTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::setSinkForTesting(
        [this](std::string_view line) { records_.push_back(nlohmann::json::parse(line)); });
    logging::configure(logging::Level::Debug, logging::Form::Json, "");
  }
  void TearDown() override {
    discardLogLines();
    logging::resetForTesting();
  }

  struct Line {
    std::string level;
    std::string module;
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Line& line) {
      return out << line.level << " " << line.module << " " << line.message;
    }
  };

  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const nlohmann::json& record : records_) {
      out.push_back(
          {record.value("level", ""), record.value("module", ""), record.value("message", "")});
    }
    return out;
  }

  std::vector<nlohmann::json> records_;
};

TEST_F(PayloadLogTest, DebugRecordsShowPayloadAndPaddedBytes) {
  ProcessData(bytesOf("01 64 17"), {});
  EXPECT_THAT(lines(),
              testing::ElementsAre(
                  Line{"debug", "frame-parser", "Processing data [[1 100 23]] with length of [3]"},
                  Line{"debug", "frame-parser",
                       "Padded data [[1 100 23 255 255 255 255 255 255 255 255 255]]"}));
}

TEST_F(PayloadLogTest, UnknownFrameTypeAddsNoRecord) {
  ProcessData(bytesOf("04 01"), kThreeInputs);
  EXPECT_THAT(lines(),
              testing::ElementsAre(
                  Line{"debug", "frame-parser", "Processing data [[4 1]] with length of [2]"},
                  Line{"debug", "frame-parser",
                       "Padded data [[4 1 255 255 255 255 255 255 255 255 255 255]]"}));
}

TEST_F(PayloadLogTest, ShortPayloadIsLogged) {
  ProcessData("", {});
  ProcessData(bytesOf("05"), {});
  EXPECT_THAT(
      lines(),
      testing::ElementsAre(
          Line{"warn", "frame-parser", "Payload too short for a frame. [[]] with length of [0]"},
          Line{"warn", "frame-parser", "Payload too short for a frame. [[5]] with length of [1]"}));
}

TEST_F(PayloadLogTest, InputsOutOfRangeAreLoggedOnEveryFrameWithInputs) {
  const std::vector<DigitalInput> inputs = {
      {.ID = 9, .Label = "Nine", .Invert = std::nullopt},
      {.ID = 1, .Label = "One", .Invert = std::nullopt},
      {.ID = 0, .Label = "Zero", .Invert = true},
      {.ID = std::numeric_limits<std::int64_t>::min(), .Label = "Lowest", .Invert = std::nullopt},
  };
  const std::vector<Line> expected = {
      {"error", "handle-digital-input", "Index [8] for digital event out of range, ignoring it."},
      {"error", "handle-digital-input", "Index [-1] for digital event out of range, ignoring it."},
      {"error", "handle-digital-input",
       "Index [9223372036854775807] for digital event out of range, ignoring it."},
  };
  logging::configure(logging::Level::Info, logging::Form::Json, "orvan-vezo");
  for (const char* payload : {"00 01 00", "03 01 00"}) {
    records_.clear();
    const std::vector<ResultFrameStruct> frames = ProcessData(bytesOf(payload), inputs);
    EXPECT_THAT(lines(), testing::ElementsAreArray(expected)) << payload;
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(frames[0].Update.DigitalInputs.has_value());
    EXPECT_EQ(*frames[0].Update.DigitalInputs,
              (std::vector<DigitalEventStruct>{{.ID = 1, .Label = "One", .Status = true}}));
  }
  for (const char* payload : {"01 64 17", "02 64 17"}) {
    records_.clear();
    ProcessData(bytesOf(payload), inputs);
    EXPECT_THAT(lines(), testing::IsEmpty()) << payload;
  }
}

TEST_F(PayloadLogTest, AboveDebugNothingIsLoggedForGoodPayloads) {
  logging::configure(logging::Level::Info, logging::Form::Json, "orvan-vezo");
  for (const char* payload : {"00 05 11", "01 64 17", "02 64", "03 05 11 64 17 2D", "09 00"}) {
    ProcessData(bytesOf(payload), kThreeInputs);
  }
  EXPECT_THAT(lines(), testing::IsEmpty());
}

}  // namespace
}  // namespace gateway
