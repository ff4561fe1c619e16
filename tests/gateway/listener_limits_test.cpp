// The callback listener of the real gateway against hostile and silent clients: bodies above the
// limit, heads and bodies that stall, idle keep-alive connections and more connections than the
// listener serves at once. Every limit is a setting; the tests make them small or short.

#include <string>
#include <vector>

#include "tests/gateway/e2e_fixture.h"

namespace gateway_e2e {
namespace {

using server::testing::RawConnection;

constexpr std::string_view kHandled =
    R"({"message":"callback handled successfully","code":"SUCCESS"})";
constexpr std::string_view kDataCallback = R"({"device":"CB01","data":"000511","time":1})";

// A data callback of `body`, padded with blanks to `size` bytes.
std::string paddedCallback(std::size_t size) {
  std::string body(kDataCallback);
  body.append(size - body.size(), ' ');
  return body;
}

std::string head(std::string_view fields) {
  return "POST /sigfox/data HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) + "\r\n";
}

using ListenerLimitsTest = GatewayE2E;

// The limit comes from the settings file, from the environment, or is the default of 1 MiB.
TEST_F(ListenerLimitsTest, ABodyAboveTheLimitIsAnswered413AndReachesNothing) {
  struct Case {
    std::string name;
    nlohmann::json fileLimit;  // null: not in the file
    std::string environmentLimit;
    std::string request;
    int status;
  };
  const std::string atLimit = paddedCallback(1000);
  const std::vector<Case> cases = {
      {"declared above the file's limit", 1000, "", head("Content-Length: 1001\r\n"), 413},
      {"declared above the environment's limit", nullptr, "1000", head("Content-Length: 5000\r\n"),
       413},
      {"the environment wins over the file", 1000000, "1000", head("Content-Length: 5000\r\n"),
       413},
      {"declared above the default", nullptr, "", head("Content-Length: 1048577\r\n"), 413},
      {"chunks passing the limit", 1000, "",
       head("Transfer-Encoding: chunked\r\n") + "1f4\r\n" + std::string(500, ' ') + "\r\n1f5\r\n",
       413},
      {"at the limit", 1000, "", head("Content-Length: 1000\r\nConnection: close\r\n") + atLimit,
       201},
      {"chunks at the limit", 1000, "",
       head("Transfer-Encoding: chunked\r\nConnection: close\r\n") + "3e8\r\n" + atLimit +
           "\r\n0\r\n\r\n",
       201},
  };
  platform_.setRegisteredDevices({device(11, "CB01", "")});
  settings_["PollFreqMinute"] = 60;
  for (const Case& c : cases) {
    settings_.erase("BodyLimit");
    if (!c.fileLimit.is_null()) settings_["BodyLimit"] = c.fileLimit;
    environment_.erase("BodyLimit");
    if (!c.environmentLimit.empty()) environment_["BodyLimit"] = c.environmentLimit;
    start();
    ASSERT_TRUE(waitForListener()) << c.name;
    const std::size_t lookups = platform_.lookupRequests().size();
    const std::size_t frames = platform_.frames().size();
    RawConnection connection(listenPort_, 20);
    connection.send(c.request);
    const auto answer = connection.readResponse();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(answer->headers.get("Connection"), "close") << c.name;
      EXPECT_TRUE(connection.waitForClose()) << c.name;
      EXPECT_EQ(platform_.lookupRequests().size(), lookups) << c.name;
      EXPECT_EQ(platform_.frames().size(), frames) << c.name;
    } else {
      EXPECT_EQ(answer->body, kHandled) << c.name;
      EXPECT_EQ(platform_.frames().size(), frames + 1) << c.name;
    }
    gateway_->kill();
  }
}

// Each time-out set to one second: the connection closes and nothing reaches a handler.
TEST_F(ListenerLimitsTest, SlowHeadsStalledBodiesAndIdleConnectionsAreClosed) {
  struct Case {
    std::string name;
    std::string setting;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"head that never ends", "HeaderTimeoutSeconds", "POST /sigfox/data HTTP/1.1\r\nHost: x\r\n"},
      {"head that trickles", "HeaderTimeoutSeconds", "POST /sigfox/"},
      {"body that stalls", "BodyTimeoutSeconds", head("Content-Length: 100\r\n") + "{\"device\""},
      {"kept-alive connection without a request", "IdleTimeoutSeconds", ""},
  };
  settings_["PollFreqMinute"] = 60;
  for (const Case& c : cases) {
    for (const char* setting : {"HeaderTimeoutSeconds", "BodyTimeoutSeconds", "IdleTimeoutSeconds"})
      settings_.erase(setting);
    settings_[c.setting] = 1;
    start();
    ASSERT_TRUE(waitForListener()) << c.name;
    const std::size_t lookups = platform_.lookupRequests().size();
    RawConnection connection(listenPort_, 20);
    if (c.setting == "IdleTimeoutSeconds") {
      // One request served with keep-alive, then silence.
      connection.send(head("Content-Length: 2\r\n") + "{}");
      const auto answer = connection.readResponse();
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->status, 201) << c.name;
    } else {
      connection.send(c.sent);
    }
    EXPECT_TRUE(connection.waitForClose()) << c.name;
    const std::size_t handled = c.setting == "IdleTimeoutSeconds" ? 1 : 0;
    EXPECT_EQ(platform_.lookupRequests().size(), lookups + handled) << c.name;
    gateway_->kill();
  }
}

// With 300 descriptors the listener serves a few dozen connections at once (most are kept for the
// rest of the program); the ones above are answered 503 and the refusals written as one record.
TEST_F(ListenerLimitsTest, ConnectionsAboveTheCapAreAnswered503AndCounted) {
  settings_["PollFreqMinute"] = 60;
  const std::string config = dir_.write("config.json", settings_.dump(2));
  gateway_ = std::make_unique<GatewayProcess>(
      "/usr/bin/prlimit",
      std::vector<std::string>{"--nofile=300:300", kBinary, "-config", config, "-format", "json"},
      environment_);
  ASSERT_TRUE(waitForListener());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<RawConnection>(listenPort_, 20));
  const auto refused = idle.back()->readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers.get("Connection"), "close");

  bool recorded = false;
  ASSERT_TRUE(fakes::waitUntil(
      [&] {
        for (const nlohmann::json& record : gateway_->records()) {
          const std::string message = record.value("message", "");
          recorded =
              recorded || (message.starts_with("Refused callback connections above the limit. [") &&
                           record["level"] == "warn" && record.value("module", "") == "sigfox");
        }
        return recorded;
      },
      std::chrono::seconds(20)))
      << gateway_->standardError();

  // Once the idle ones are gone, callbacks are served again.
  idle.clear();
  EXPECT_TRUE(fakes::waitUntil(
      [&] {
        const auto answer = post("/sigfox/error", "{}");
        return answer && answer->status == 201;
      },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace gateway_e2e
