// Poll passes of the real gateway: the requests and frames of a pass, paging, retries and the
// poll period.

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/gateway/e2e_fixture.h"

namespace gateway_e2e {
namespace {

using fakes::Answer;
using fakes::HeaderList;
using fakes::headersWithout;
using fakes::SigfoxMessage;

using PollPassTest = GatewayE2E;

std::vector<std::string> offsetsOf(const std::vector<fakes::RecordedRequest>& requests) {
  std::vector<std::string> offsets;
  for (const auto& request : requests) {
    offsets.push_back(fakes::queryValue(request.query, "offset").value_or("?"));
  }
  return offsets;
}

TEST_F(PollPassTest, OnePassRequestsAndFramesByteForByte) {
  platform_.setRegisteredDevices({device(42, "1A2B", "PAC42"), device(43, "NOPAC", "")});
  sigfox_.setMessages("1A2B",
                      {SigfoxMessage{"1A2B", 1699999999, "03051164172D", 7, "12.5"},
                       SigfoxMessage{"1A2B", 1700000000, "0164172d0a20052b5efdf63c", 0, "x"}});
  const auto started = std::chrono::system_clock::now();
  start();
  ASSERT_TRUE(platform_.waitForFrames(3));

  const auto pages = platform_.devicePageRequests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].method, "GET");
  EXPECT_EQ(
      pages[0].target,
      "/orvanservice/iot/device?DeviceType=3&DeviceRegistered=REGISTERED&offset=0&limit=1000");
  EXPECT_EQ(headersWithout(pages[0], {"Host"}), (HeaderList{{"Authorization", kOrvanAuthorization},
                                                            {"Accept", "application/json"},
                                                            {"Cache-Control", "no-cache"}}));

  const auto messages = sigfox_.messageRequests();
  ASSERT_EQ(messages.size(), 1u);  // the device without a PAC is not asked for
  EXPECT_EQ(messages[0].path, "/devices/1A2B/messages");
  EXPECT_EQ(fakes::queryValue(messages[0].query, "since"), "1690000000");
  EXPECT_EQ(fakes::queryValue(messages[0].query, "offset"), "0");
  EXPECT_EQ(fakes::queryValue(messages[0].query, "limit"), "100");
  const std::string before = fakes::queryValue(messages[0].query, "before").value_or("");
  ASSERT_GT(before.size(), 3u);
  EXPECT_TRUE(before.ends_with("000")) << before;
  const long long beforeSeconds = std::stoll(before) / 1000;
  const long long startSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  EXPECT_GE(beforeSeconds, startSeconds);
  EXPECT_LE(beforeSeconds, startSeconds + 60);
  EXPECT_EQ(headersWithout(messages[0], {"Host"}),
            (HeaderList{{"Authorization", kSigfoxAuthorization}, {"Cache-Control", "no-cache"}}));

  const auto uploads = platform_.requestsTo(fakes::FakePlatformIot::kUpdatePath);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(
      uploads[0].body,
      R"({"update":{"battery_level":1,"accelerometer":[{"id":1,"alert":true}],)"
      R"("temperature":[{"id":1,"alert":false}],"humidity":[{"id":1,"alert":false}],)"
      R"("air_pressure":[{"id":1,"alert":false}],"digital_event":[{"id":1,"label":"L1","status":true},)"
      R"({"id":2,"label":"L2","status":true},{"id":3,"label":"L3","status":true}]},)"
      R"("meta_info":{"serial":"1A2B","device_type":"Sigfox","message_type":"Alert Frame",)"
      R"("sequence_no":7,"received":"1699999999","snr":12.5}})");
  EXPECT_EQ(uploads[1].body,
            R"({"update":{"battery_level":100,"temperature":[{"id":1,"measurement":23}],)"
            R"("humidity":[{"id":1,"measurement":45}]},"meta_info":{"serial":"1A2B",)"
            R"("device_type":"Sigfox","message_type":"Trend Frame","sequence_no":7,)"
            R"("received":"1699999999","snr":12.5}})");
  EXPECT_EQ(
      uploads[2].body,
      R"({"update":{"battery_level":100,"GPS":[{"id":1,"latitude":33.8782,"longitude":-13.3572}],)"
      R"("temperature":[{"id":1,"measurement":23}],"humidity":[{"id":1,"measurement":45}],)"
      R"("air_pressure":[{"id":1,"measurement":10}],"ambient_light":[{"id":1,"measurement":32}]},)"
      R"("meta_info":{"serial":"1A2B","device_type":"Sigfox","message_type":"Trend Frame",)"
      R"("received":"1700000000"}})");
  for (const auto& upload : uploads) {
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/orvanservice/iot/update");
    EXPECT_EQ(headersWithout(upload, {"Host", "Content-Length"}),
              (HeaderList{{"Authorization", kOrvanAuthorization},
                          {"Accept", "application/json"},
                          {"Cache-Control", "no-cache"}}));
  }
}

TEST_F(PollPassTest, DeviceAndMessagePagesAreFollowed) {
  std::vector<fakes::PlatformDevice> devices;
  for (int i = 0; i < 1000; ++i) devices.push_back(device(i, "E" + std::to_string(i), ""));
  devices.push_back(device(5000, "PAGED", "PAC"));
  platform_.setRegisteredDevices(devices);
  sigfox_.setMessages("PAGED",
                      std::vector<SigfoxMessage>(101, SigfoxMessage{"PAGED", 1, "00FF00", 1, ""}));
  GatewayProcess& gateway = start({"-level", "info", "-format", "json"});
  ASSERT_TRUE(platform_.waitForFrames(101));
  EXPECT_EQ(offsetsOf(platform_.devicePageRequests()), (std::vector<std::string>{"0", "1000"}));
  EXPECT_EQ(offsetsOf(sigfox_.messageRequests("PAGED")), (std::vector<std::string>{"0", "100"}));
  EXPECT_TRUE(gateway.waitForRecord("Orvan has [1000] devices(s) registered."));
  EXPECT_TRUE(gateway.waitForRecord("Orvan has [1] devices(s) registered."));
}

TEST_F(PollPassTest, FailingDevicesDoNotStopThePass) {
  sigfox_.setMessageAnswers("BUSY", {Answer{503, "busy"}});
  sigfox_.setMessageAnswers("GONE", {Answer{404, R"({"message":"unknown device"})"}});
  sigfox_.setMessages("FINE", {SigfoxMessage{"FINE", 3, "zz0511", 1, ""},
                               SigfoxMessage{"FINE", 4, "000511", 2, ""}});
  platform_.setRegisteredDevices(
      {device(1, "BUSY", "P"), device(2, "GONE", "P"), device(3, "FINE", "P")});
  GatewayProcess& gateway = start();
  ASSERT_TRUE(platform_.waitForFrames(1));
  EXPECT_EQ(sigfox_.messageRequests("BUSY").size(), 3u);
  EXPECT_EQ(sigfox_.messageRequests("GONE").size(), 1u);
  EXPECT_TRUE(gateway.waitForRecord("Retry failed for this device [BUSY]"));
  EXPECT_TRUE(gateway.waitForRecord("Could not fetch messages for Sigfox device. [retry failed]"));
  EXPECT_TRUE(gateway.waitForRecord(
      "Could not fetch messages for Sigfox device. [sigfox device not found, unknown device]"));
  EXPECT_TRUE(gateway.waitForRecord(
      "Could not process Sigfox frame. [invalid hex digit in [zz] at position [0]]"));
  // Only the message with a valid payload was delivered.
  const auto frames = platform_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("received":"4")"), std::string::npos) << frames[0];
  std::size_t serverErrors = 0;
  for (const nlohmann::json& record : gateway.records()) {
    serverErrors +=
        record.value("message", "") == "Received error response message [503 Service Unavailable]";
  }
  EXPECT_EQ(serverErrors, 3u);
}

TEST_F(PollPassTest, NegativePeriodRunsPassesBackToBack) {
  settings_["PollFreqMinute"] = -1;
  platform_.setDevicePageAnswers({Answer{200, R"({"result":null})"}});
  GatewayProcess& gateway = start();
  EXPECT_TRUE(platform_.waitForDevicePageRequests(5));
  EXPECT_TRUE(gateway.waitForRecord(
      "Could not parse Orvan pagination frame. [unexpected end of JSON input]"));
  EXPECT_FALSE(gateway.waitForExit(std::chrono::milliseconds(0)));
}

TEST_F(PollPassTest, PassEndsAtAPlatformFaultAndTheNextPassComes) {
  settings_["PollFreqMinute"] = -1;
  platform_.setDevicePageAnswers({Answer::closeWithoutAnswer(), Answer{200, "<html>"},
                                  Answer{200, R"({"result":{"list":7}})"}});
  GatewayProcess& gateway = start();
  ASSERT_TRUE(platform_.waitForDevicePageRequests(4));
  bool request = false, envelope = false, body = false;
  for (const nlohmann::json& record : gateway.records()) {
    const std::string message = record.value("message", "");
    request = request || message.starts_with("Could not request devices from Orvan. [");
    envelope = envelope || message.starts_with("Could not parse Orvan generic result frame. [");
    body = body || message.starts_with("Could not parse Orvan body. [");
  }
  EXPECT_TRUE(request);
  EXPECT_TRUE(envelope);
  EXPECT_TRUE(body);
}

// A log reader that goes away (the far end of `gateway 2>&1 | reader` ends): the gateway's writes
// to both streams then find no reader, and the service goes on.
TEST_F(PollPassTest, PassesAndCallbacksGoOnAfterTheLogReaderWentAway) {
  constexpr std::string_view kRegisteredPath = fakes::FakePlatformIot::kRegisteredPath;
  settings_["PollFreqMinute"] = -1;
  platform_.setRegisteredDevices({device(11, "CB01", "")});
  // Registered through Sigfox version 1 in every pass: traced on standard output each time.
  fakes::PlatformDevice pending = fakes::pendingDevice(21, 3, "1A2B21");
  pending.registered = false;
  platform_.setPendingRegistrations({pending});
  GatewayProcess& gateway = start({"-level", "debug", "-format", "json"}, Capture::Pipes);
  ASSERT_TRUE(platform_.waitForRequestsTo(kRegisteredPath, 2));

  gateway.closeOutputPipes();
  const std::size_t confirmed = platform_.requestsTo(kRegisteredPath).size();
  EXPECT_TRUE(platform_.waitForRequestsTo(kRegisteredPath, confirmed + 3));
  ASSERT_EQ(gateway.waitForExit(std::chrono::milliseconds(0)), std::nullopt);
  ASSERT_TRUE(waitForListener());
  const auto answer = post("/sigfox/data", R"({"device":"CB01","data":"000511","time":1})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(platform_.frames().size(), 1u);
  EXPECT_EQ(gateway.waitForExit(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace gateway_e2e
