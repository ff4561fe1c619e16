/*
 * Pins the exact text json::encode gives for the shared test records, lists, maps and plain
 * values. Each test fills a value, passes it through written and compares the whole string, so
 * member order, spacing and number form all count. Cases that are expected to fail call
 * json::encode directly, because there the error text is what gets compared.
 */
#include <gtest/gtest.h>

#include "core/json/test_records.h"

namespace {

using codectest::Event;
using codectest::Frame;
using codectest::Key;
using codectest::LockState;
using codectest::Measurement;

// An encode error is reported as a test failure but does not stop the test, so the caller's
// comparison still runs on whatever text came back.
std::string written(const auto& value) {
  const json::EncodeResult result = json::encode(value);
  EXPECT_TRUE(result.ok()) << result.error.value_or("");
  return result.text;
}

TEST(JsonEncode, MembersInTableOrderWithOmissionAndNull) {
  Event onlyId;
  onlyId.ID = 7;
  // 4294967295 is 2^32 - 1, so passing it through a signed 32-bit integer would show up as a
  // changed number.
  Event full{1, "k1", 4294967295, -5, 12.5f, 0.0f};
  Key key;
  key.ID = "k";
  Key keyWithValues = key;
  keyWithValues.Longitude = 1.5f;
  keyWithValues.Active = false;  // present: written although false
  keyWithValues.AllowACL = true;

  // In the LockState case "lock-1" is expected to be absent from the text. 0.1f must come out as
  // 0.1, without the extra digits of its double value, and 1e-7f takes exponent form because it is
  // below 1e-6.
  const struct {
    std::string json;
    const char* expected;
  } cases[] = {
      {written(Event{}), "{}"},
      {written(onlyId), R"({"id":7})"},
      // A present optional holding 0 is written.
      {written(full),
       R"({"id":1,"keyId":"k1","rfId":4294967295,"serial":-5,"longitude":12.5,"latitude":0})"},
      {written(key), R"({"id":"k","longitude":null,"latitude":null,"userId":""})"},
      {written(keyWithValues),
       R"({"id":"k","longitude":1.5,"latitude":null,"active":false,"userId":"","allowACL":true})"},
      {written(LockState{"lock-1", 1700000000, 0.1f, 1e-7f, "OPEN"}),
       R"({"timeUpdated":1700000000,"latitude":0.1,"longitude":1e-7,"state":"OPEN"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(JsonEncode, NestedRecordsListsAndReferences) {
  Frame frame;
  EXPECT_EQ(written(frame), R"({"battery_level":0})");
  frame.DigitalInputs.emplace();  // present but empty: still written
  EXPECT_EQ(written(frame), R"({"battery_level":0,"digital_event":[]})");
  frame.Temperature.push_back(std::make_shared<Measurement>(Measurement{1, 23, std::nullopt}));
  // A null pointer in a list becomes a null element instead of being skipped, so later elements
  // keep their positions.
  frame.Temperature.push_back(nullptr);
  frame.DigitalInputs->push_back(Measurement{2, std::nullopt, false});
  frame.Snr = -3.25f;
  EXPECT_EQ(written(frame), R"({"battery_level":0,"temperature":[{"id":1,"measurement":23},null],)"
                            R"("digital_event":[{"id":2,"alert":false}],"snr":-3.25})");

  codectest::LockTransactionResponse response;
  EXPECT_EQ(written(response), "{}");
  response.Locks.push_back(std::make_shared<codectest::Lock>(codectest::Lock{"l1", 3}));
  response.Session = std::make_shared<Key>();
  EXPECT_EQ(written(response),
            R"({"locks":[{"id":"l1","serial":3}],)"
            R"("session":{"id":"","longitude":null,"latitude":null,"userId":""}})");

  // A record member is written even when all its members are empty.
  EXPECT_EQ(written(codectest::UserLogin{}),
            R"({"username":"","password":"","key":{"id":"","longitude":null,"latitude":null,)"
            R"("userId":""}})");
  // Top-level lists.
  EXPECT_EQ(written(std::vector<Event>{Event{3, "", 0, 0, {}, {}}, Event{}}), R"([{"id":3},{}])");
  EXPECT_EQ(written(std::vector<Event>{}), "[]");
}

// Both IDs are set, yet neither value may appear: members that share a key drop each other, and
// neither wins.
TEST(JsonEncode, DoublyClaimedKeyIsNotWritten) {
  codectest::Schedule schedule;
  schedule.ObjHolderID = "a";
  schedule.KeyholderID = "b";
  EXPECT_EQ(written(schedule), R"({"transId":null,"objHolderFirstName":null})");
}

TEST(JsonEncode, TextIsAlwaysValidUtf8) {
  Event event;
  event.KeyId = "a\xFF\"b\n\xC3\xA9";
  EXPECT_EQ(written(event), "{\"keyId\":\"a\xEF\xBF\xBD\\\"b\\n\xC3\xA9\"}");
}

TEST(JsonEncode, RawJsonIsWrittenCompactAndChecked) {
  codectest::Envelope envelope;
  EXPECT_EQ(written(envelope), R"({"rc":0,"rm":"","src":"","result":null})");
  // Whitespace between tokens goes, while the space inside "x y" has to stay.
  envelope.Result.text = "{ \"a\" : [1, 2],\n \"b\": \"x y\" }";
  EXPECT_EQ(written(envelope), R"({"rc":0,"rm":"","src":"","result":{"a":[1,2],"b":"x y"}})");
  envelope.Result.text = "{\"a\":";
  const json::EncodeResult broken = json::encode(envelope);
  // Must stop the test here, since the error is dereferenced next.
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(
      *broken.error,
      "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
}

TEST(JsonEncode, AnyValuesAndMaps) {
  codectest::Device device;
  // The object is parsed with "b" first but expected with "a" first, as nlohmann::json keeps its
  // keys sorted.
  device.DeviceNodes = {nlohmann::json::parse(R"({"b":[1,2.5,null],"a":"x"})"), true};
  EXPECT_EQ(
      written(device),
      R"({"DeviceId":0,"appkey":"","DeviceNodes":[{"a":"x","b":[1,2.5,null]},true],"pac":""})");
  const std::map<std::string, std::vector<std::string>> headers{{"B", {"2"}}, {"A", {"1", "x"}}};
  EXPECT_EQ(written(headers), R"({"A":["1","x"],"B":["2"]})");
  EXPECT_EQ(written(std::string_view("a\tb")), R"("a\tb")");
}

TEST(JsonEncode, IntoExistingStringReplacesIt) {
  std::string out = "old";
  EXPECT_EQ(json::encode(Event{}, out), std::nullopt);
  EXPECT_EQ(out, "{}");
  EXPECT_EQ(json::encode(std::vector<float>{NAN}, out), "json: unsupported value: NaN");
  // After a failure the string is empty: neither the opening bracket nor the earlier "{}" remains.
  EXPECT_EQ(out, "");
}

}  // namespace
