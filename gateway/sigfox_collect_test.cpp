#include "gateway/sigfox_collect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gateway/test_support.h"
#include "tests/fakes/fake_platform_iot.h"
#include "tests/fakes/fake_sigfox.h"

namespace gateway {
namespace {

using fakes::Answer;
using fakes::PlatformDevice;
using fakes::SigfoxMessage;
using testing::LogCapture;
using testing::TestContext;

using fakes::HeaderList;
using fakes::headersWithout;

constexpr std::string_view kAlertFrame =
    R"({"update":{"battery_level":1,"accelerometer":[{"id":1,"alert":true}],)"
    R"("temperature":[{"id":1,"alert":false}],"humidity":[{"id":1,"alert":false}],)"
    R"("air_pressure":[{"id":1,"alert":false}],"digital_event":[{"id":1,"label":"L1","status":true},)"
    R"({"id":2,"label":"L2","status":false},{"id":3,"label":"L3","status":true}]},)"
    R"("meta_info":{"serial":"1A2B","device_type":"Sigfox","message_type":"Alert Frame",)"
    R"("sequence_no":7,"received":"1699999999","snr":12.5}})";

constexpr std::string_view kTrendFrame =
    R"({"update":{"battery_level":100,"GPS":[{"id":1,"latitude":33.8782,"longitude":-13.3572}],)"
    R"("temperature":[{"id":1,"measurement":23}],"humidity":[{"id":1,"measurement":45}],)"
    R"("air_pressure":[{"id":1,"measurement":10}],"ambient_light":[{"id":1,"measurement":32}]},)"
    R"("meta_info":{"serial":"1A2B","device_type":"Sigfox","message_type":"Trend Frame",)"
    R"("sequence_no":8,"received":"1700000000","snr":-3}})";

class SigfoxCollectTest : public ::testing::Test {
 protected:
  SigfoxCollectTest() : context_(testing::fakeConfiguration(platform_.url(), sigfox_.url())) {}

  PlatformDevice device(std::int64_t id, std::string euid, std::string pac = "PAC0") {
    return fakes::registeredSigfoxDevice(id, std::move(euid), std::move(pac));
  }

  void collect() { getOrvanSigfoxDevices(context_.get()); }

  LogCapture log_;
  fakes::FakePlatformIot platform_;
  fakes::FakeSigfox sigfox_;
  TestContext context_;
};

TEST_F(SigfoxCollectTest, PassPostsEachMessagesFramesByteForByte) {
  platform_.setRegisteredDevices({device(42, "1A2B")});
  sigfox_.setMessages("1A2B",
                      {SigfoxMessage{"1A2B", 1699999999, "000511", 7, "12.5"},
                       SigfoxMessage{"1A2B", 1700000000, "0164172D0A20052B5EFDF63C", 8, "-3"}});
  collect();

  const auto pages = platform_.devicePageRequests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].method, "GET");
  EXPECT_EQ(
      pages[0].target,
      "/orvanservice/iot/device?DeviceType=3&DeviceRegistered=REGISTERED&offset=0&limit=1000");
  EXPECT_EQ(headersWithout(pages[0], {"Host"}),
            (HeaderList{{"Authorization", "Basic b3J2YW4tdXNlcjpvcnZhbi1wYXNz"},
                        {"Accept", "application/json"},
                        {"Cache-Control", "no-cache"}}));

  const auto messages = sigfox_.messageRequests();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].method, "GET");
  EXPECT_EQ(messages[0].target,
            "/devices/1A2B/messages?since=1690000000&before=1700000000000&offset=0&limit=100");
  EXPECT_EQ(headersWithout(messages[0], {"Host"}),
            (HeaderList{{"Authorization", "Basic c2lnZm94LXVzZXI6c2lnZm94LXBhc3M="},
                        {"Cache-Control", "no-cache"}}));

  const auto uploads = platform_.requestsTo(fakes::FakePlatformIot::kUpdatePath);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body, kAlertFrame);
  EXPECT_EQ(uploads[1].body, kTrendFrame);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(headersWithout(uploads[0], {"Host", "Content-Length"}),
            (HeaderList{{"Authorization", "Basic b3J2YW4tdXNlcjpvcnZhbi1wYXNz"},
                        {"Accept", "application/json"},
                        {"Cache-Control", "no-cache"}}));

  EXPECT_EQ(log_.count("Orvan has [1] devices(s) registered."), 1u);
  EXPECT_EQ(log_.count("Retrieving message(s) for OrvanDevId: [42]. Euid: [1A2B]. Offset: [0] "
                       "Limit: [100]"),
            1u);
  EXPECT_EQ(log_.count("Sigfox message for [1A2B] received on [1699999999] value: [000511]. "
                       "Status [200 OK]"),
            1u);
  EXPECT_EQ(log_.count("Successfully sent message to orvan server..."), 2u);
  EXPECT_FALSE(log_.find("Successfully sent message to orvan server...").contains("module"));
  EXPECT_EQ(log_.find("Response status: [200 OK]")["module"], "orvan-iot");
  EXPECT_TRUE(context_.pauses().empty());
}

TEST_F(SigfoxCollectTest, DevicePagesOfAThousandAreFollowed) {
  struct Case {
    std::size_t devices;
    std::vector<std::string> offsets;
  };
  const std::vector<Case> cases = {{999, {"0"}}, {1000, {"0", "1000"}}, {1001, {"0", "1000"}}};
  for (const Case& c : cases) {
    fakes::FakePlatformIot platform;
    context_.config().OrvanURL = platform.url();
    std::vector<PlatformDevice> devices;
    for (std::size_t i = 0; i < c.devices; ++i)
      devices.push_back(device(static_cast<std::int64_t>(i), "E", ""));
    platform.setRegisteredDevices(devices);
    collect();
    std::vector<std::string> offsets;
    for (const auto& request : platform.devicePageRequests()) {
      offsets.push_back(fakes::queryValue(request.query, "offset").value_or("?"));
    }
    EXPECT_EQ(offsets, c.offsets) << c.devices;
  }
  EXPECT_TRUE(sigfox_.messageRequests().empty());  // no device had a PAC
  EXPECT_EQ(log_.count("Device not a Sigfox device when PAC is nil. [0]"), 3u);
}

TEST_F(SigfoxCollectTest, MessagePagesOfAHundredAreFollowed) {
  std::vector<SigfoxMessage> hundred(100, SigfoxMessage{"FULL", 1, "04", 0, ""});
  std::vector<SigfoxMessage> ninetyNine(99, SigfoxMessage{"SHORT", 1, "04", 0, ""});
  sigfox_.setMessages("FULL", hundred);
  sigfox_.setMessages("SHORT", ninetyNine);
  platform_.setRegisteredDevices({device(1, "FULL"), device(2, "SHORT")});
  collect();
  std::vector<std::string> fullOffsets;
  for (const auto& request : sigfox_.messageRequests("FULL")) {
    fullOffsets.push_back(fakes::queryValue(request.query, "offset").value_or("?"));
  }
  EXPECT_EQ(fullOffsets, (std::vector<std::string>{"0", "100"}));
  EXPECT_EQ(sigfox_.messageRequests("SHORT").size(), 1u);
  EXPECT_TRUE(platform_.frames().empty());  // frame type 4 gives no frame
}

TEST_F(SigfoxCollectTest, PassKeepsItsConnectionsAliveBetweenDevices) {
  constexpr int kDevices = 5;
  std::vector<PlatformDevice> devices;
  for (int i = 0; i < kDevices; ++i) {
    const std::string euid = "E" + std::to_string(i);
    sigfox_.setMessages(euid, {SigfoxMessage{euid, 1700000000 + i, "000511", 7, "1"}});
    devices.push_back(device(i + 1, euid));
  }
  platform_.setRegisteredDevices(devices);
  collect();

  // Message pages and frame uploads alternate between the two peers, device after device.
  ASSERT_EQ(platform_.frames().size(), static_cast<std::size_t>(kDevices));
  ASSERT_EQ(sigfox_.messageRequests().size(), static_cast<std::size_t>(kDevices));
  EXPECT_LT(platform_.peer().connectionCount(), static_cast<std::size_t>(kDevices));
  EXPECT_LT(sigfox_.peer().connectionCount(), static_cast<std::size_t>(kDevices));
}

TEST_F(SigfoxCollectTest, ServerErrorsAreTriedThreeTimesThenTheNextDeviceFollows) {
  sigfox_.setMessageAnswers("BAD", {Answer{500, "oops"}});
  sigfox_.setMessages("GOOD", {SigfoxMessage{"GOOD", 5, "000511", 1, ""}});
  platform_.setRegisteredDevices({device(1, "BAD"), device(2, "GOOD")});
  collect();
  EXPECT_EQ(sigfox_.messageRequests("BAD").size(), 3u);
  EXPECT_EQ(context_.pauses(),
            (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1))));
  EXPECT_EQ(log_.count("Received error response message [500 Internal Server Error]"), 3u);
  EXPECT_EQ(log_.find("Retry failed for this device [BAD]")["level"], "warn");
  EXPECT_EQ(log_.find("Could not fetch messages for Sigfox device. [retry failed]")["module"],
            "sigfox-orvan");
  EXPECT_EQ(sigfox_.messageRequests("GOOD").size(), 1u);
  EXPECT_EQ(platform_.frames().size(), 1u);
}

TEST_F(SigfoxCollectTest, NotFoundEndsTheDeviceAtOnceWithSigfoxsMessage) {
  sigfox_.setMessageAnswers("GONE", {Answer{404, R"({"message":"Device not found","errors":[]})"}});
  sigfox_.setMessageAnswers("GONE2", {Answer{404, "not json"}});
  platform_.setRegisteredDevices({device(1, "GONE"), device(2, "GONE2")});
  collect();
  EXPECT_EQ(sigfox_.messageRequests("GONE").size(), 1u);
  EXPECT_TRUE(context_.pauses().empty());
  EXPECT_EQ(log_.count("Could not fetch messages for Sigfox device. [sigfox device not found, "
                       "Device not found]"),
            1u);
  EXPECT_EQ(log_.count("Could not fetch messages for Sigfox device. [sigfox device not found, ]"),
            1u);
  EXPECT_EQ(log_.messages("error").size(), 3u);  // the two device errors and one conversion error
}

TEST_F(SigfoxCollectTest, UndecodableMessagePageProcessesNothing) {
  sigfox_.setMessageAnswers("X", {Answer{200, R"({"data":[{"device":{"id":"X"},"data":"000511",)"
                                              R"("time":"late"}]})"}});
  platform_.setRegisteredDevices({device(1, "X")});
  collect();
  EXPECT_TRUE(platform_.frames().empty());
  bool found = false;
  for (const std::string& message : log_.messages("error")) {
    found = found || message.starts_with("Error with JSON conversion for [X]. Failed: [");
  }
  EXPECT_TRUE(found);
}

TEST_F(SigfoxCollectTest, EuidIsOnePercentEncodedPathSegment) {
  platform_.setRegisteredDevices({device(1, "AB/C D?#")});
  collect();
  const auto requests = sigfox_.messageRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].target.starts_with("/devices/AB%2FC%20D%3F%23/messages?since="))
      << requests[0].target;
}

TEST_F(SigfoxCollectTest, DevicePageFaultsEndThePass) {
  struct Case {
    std::string body;
    std::string messagePrefix;
  };
  const std::vector<Case> cases = {
      {"not json", "Could not parse Orvan generic result frame. ["},
      {R"({"rc":"two hundred","result":{}})", "Could not parse Orvan generic result frame. ["},
      {R"({"rc":200})", "Could not parse Orvan pagination frame. [unexpected end of JSON input]"},
      {R"({"result":null})",
       "Could not parse Orvan pagination frame. [unexpected end of JSON input]"},
      {R"({"result":[1]})", "Could not parse Orvan pagination frame. ["},
      {R"({"result":{"list":null}})", "Could not parse Orvan body. [unexpected end of JSON input]"},
      {R"({"result":{"list":{"a":1}}})", "Could not parse Orvan body. ["},
      {R"({"result":{"list":[{"DeviceId":"x","pac":"P","euid":"E"}]}})",
       "Could not parse Orvan body. ["},
  };
  for (const Case& c : cases) {
    LogCapture log;
    fakes::FakePlatformIot platform;
    context_.config().OrvanURL = platform.url();
    platform.setDevicePageAnswers({Answer{200, c.body}});
    collect();
    const std::vector<std::string> errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u) << c.body;
    EXPECT_TRUE(errors[0].starts_with(c.messagePrefix)) << errors[0];
    EXPECT_EQ(log.find(errors[0])["module"], "sigfox-orvan");
    EXPECT_EQ(platform.devicePageRequests().size(), 1u);
  }
  EXPECT_TRUE(sigfox_.messageRequests().empty());
}

TEST_F(SigfoxCollectTest, EmptyListAndUnreachablePlatform) {
  collect();
  EXPECT_EQ(log_.count("Orvan has [0] devices(s) registered."), 1u);

  context_.config().OrvanURL = "http://127.0.0.1:1";
  collect();
  bool found = false;
  for (const std::string& message : log_.messages("error")) {
    found = found || message.starts_with(
                         "Could not request devices from Orvan. [Get "
                         "\"http://127.0.0.1:1/orvanservice/iot/device\": ");
  }
  EXPECT_TRUE(found);
  context_.config().OrvanURL = "not a url";
  collect();  // a request that cannot be built is a failure like any other
}

// Delivers one message through processSigfoxData and returns the posted frames.
class SigfoxMessageTest : public SigfoxCollectTest {
 protected:
  std::vector<std::string> process(SigfoxMessageStruct message) {
    processSigfoxData(context_.get(), message);
    return platform_.frames();
  }
  static SigfoxMessageStruct message(std::string data, std::int64_t seq, std::string snr) {
    SigfoxMessageStruct m;
    m.Device.ID = "DEV";
    m.Time = 1234;
    m.Data = std::move(data);
    m.SeqNumber = seq;
    m.Snr = std::move(snr);
    return m;
  }
};

TEST_F(SigfoxMessageTest, PayloadThatIsNotHexadecimalPostsNothing) {
  for (const std::string payload : {"0005111", "00zz11", "0g"}) {
    LogCapture log;
    EXPECT_TRUE(process(message(payload, 1, "")).empty()) << payload;
    ASSERT_EQ(log.messages("error").size(), 1u);
    EXPECT_TRUE(log.messages("error")[0].starts_with("Could not process Sigfox frame. ["));
  }
}

TEST_F(SigfoxMessageTest, MetaInformationRules) {
  const std::vector<std::string> frames = process(message("0264", 0, "not a number"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0],
            R"({"update":{"battery_level":100},"meta_info":{"serial":"DEV","device_type":"Sigfox",)"
            R"("message_type":"Trend Frame","received":"1234"}})");
}

TEST_F(SigfoxMessageTest, SnrThatCannotBeWrittenDropsTheMessagesFrames) {
  for (const std::string snr : {"NaN", "1e39", "-Inf"}) {
    LogCapture log;
    EXPECT_TRUE(process(message("03051164172D", 1, snr)).empty()) << snr;
    EXPECT_EQ(
        log.count("Error marshalling to JSON. [json: unsupported value: " +
                  std::string(snr == "NaN" ? "NaN" : (snr == "-Inf" ? "-Inf" : "+Inf")) + "]"),
        1u)
        << snr;
  }
}

TEST_F(SigfoxMessageTest, OnlyTheExactStatusTextCountsAsSuccess) {
  struct Case {
    Answer answer;
    bool success;
  };
  const std::vector<Case> cases = {{Answer{200, "{}"}, true},
                                   {Answer{201, "{}"}, false},
                                   {Answer{200, "{}", {}, "Okay"}, false},
                                   {Answer{500, "{}"}, false}};
  for (const Case& c : cases) {
    LogCapture log;
    platform_.setUpdateAnswer(c.answer);
    process(message("000511", 1, ""));
    EXPECT_EQ(log.count("Successfully sent message to orvan server..."), c.success ? 1u : 0u)
        << c.answer.status << " " << c.answer.reason;
    EXPECT_EQ(log.count("Response body: [{}]"), 1u);
  }
}

TEST_F(SigfoxMessageTest, UnreachablePlatformDropsTheFrameWithARecord) {
  context_.config().OrvanURL = "http://127.0.0.1:1";
  process(message("000511", 1, ""));
  ASSERT_EQ(log_.messages("error").size(), 1u);
  EXPECT_EQ(log_.find(log_.messages("error")[0])["module"], "orvan-iot");
}

TEST(ParseSnr, ReadsDecimalTextAsA32BitNumber) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    float value;
  };
  const std::vector<Case> cases = {
      {"12.5", 12.5f},     {"-3", -3.0f},  {"+4.25", 4.25f}, {".5", 0.5f},    {"1e3", 1000.0f},
      {"0.1", 0.1f},       {"", 0.0f},     {"abc", 0.0f},    {" 1", 0.0f},    {"1 ", 0.0f},
      {"1,5", 0.0f},       {"1e39", inf},  {"-1e39", -inf},  {"1e-50", 0.0f}, {"Inf", inf},
      {"-infinity", -inf}, {"+nan", 0.0f}, {"0x10", 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSnr(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(parseSnr("NaN")));
}

}  // namespace
}  // namespace gateway
