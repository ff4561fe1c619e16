// End to end: the limits that keep one client from taking the key service down, and its orderly
// stop on SIGTERM and SIGINT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/wendal/wendal_fixture.h"

namespace wendal_test {
namespace {

using fakes::FakePlatform;
using fakes::PlatformCall;
using namespace std::chrono_literals;

constexpr const char* kLoginPath = "/wendal/v1/login";
constexpr const char* kPingPath = "/wendal/v1/ping";
constexpr const char* kTooLarge = "{\"message\":\"Request Entity Too Large\"}\n";

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class LimitsTest : public WendalTest {
 protected:
  // The records of standard error whose message starts with `prefix`.
  std::vector<nlohmann::json> recordsStartingWith(std::string_view prefix) const {
    std::vector<nlohmann::json> found;
    for (const auto& record : wendal.errorRecords()) {
      if (record.value("message", "").starts_with(prefix)) found.push_back(record);
    }
    return found;
  }
  // Whether a new connection is still taken.
  bool accepting() const {
    try {
      RawConnection probe(wendal.port(), 2);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_F(LimitsTest, ABodyAboveTheLimitIsRefusedAndNeverReachesThePlatform) {
  config.application = {{"body-limit", "1000"}};
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const std::string head =
      "POST /wendal/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      // Only the head goes out: the answer does not wait for the body.
      {"declared length", head + "Content-Length: 50000000\r\n\r\n"},
      {"chunks passing the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, ' ') + "\r\n1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(wendal.port());
    connection.send(c.sent);
    const auto answer = connection.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->headers.get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(answer->body, kTooLarge);
    EXPECT_TRUE(connection.waitForClose());
  }
  EXPECT_EQ(platform.count(PlatformCall::Login), 0u);
  EXPECT_EQ(wendal.get(kPingPath).status, 200);
}

TEST_F(LimitsTest, TheDefaultBodyLimitIsEightMebibytes) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  RawConnection connection(wendal.port());
  connection.send(
      "POST /wendal/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(8 * 1024 * 1024 + 1) + "\r\n\r\n");
  const auto answer = connection.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
  // A body at the limit is read and handed on.
  const std::string body = "{\"username\":\"" + std::string(8 * 1024 * 1024 - 15, 'u') + "\"}";
  ASSERT_EQ(body.size(), 8u * 1024 * 1024);
  EXPECT_NE(wendal.postJson(kLoginPath, body).status, 413);
}

TEST_F(LimitsTest, SlowAndIdleClientsAreClosedAndTheServiceServesOn) {
  config.application = {{"header-timeout", "1s"}, {"body-timeout", "1s"}, {"idle-timeout", "1s"}};
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const std::string sent[] = {
      "",
      "GET /wendal/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
      "POST /wendal/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"a\"",
  };
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (const std::string& bytes : sent) {
    clients.push_back(std::make_unique<RawConnection>(wendal.port()));
    if (!bytes.empty()) clients.back()->send(bytes);
  }
  for (auto& client : clients) EXPECT_TRUE(client->waitForClose());
  EXPECT_EQ(platform.count(PlatformCall::Login), 0u);
  // A kept-alive connection closes once idle for the time-out.
  RawConnection keptAlive(wendal.port());
  keptAlive.send(WendalProcess::requestText("GET", kPingPath, "", ""));
  ASSERT_TRUE(keptAlive.readResponse());
  EXPECT_TRUE(keptAlive.waitForClose());
  EXPECT_EQ(wendal.get(kPingPath).status, 200);
}

// With few descriptors the cap is small: connections above it are answered 503 at once, the
// refusals are written as a record with their count, and a freed place serves again.
TEST_F(LimitsTest, AConnectionAboveTheCapIsAnswered503) {
  wendal.limitDescriptors(256);
  ASSERT_NO_FATAL_FAILURE(startWendal());
  std::vector<std::unique_ptr<RawConnection>> held;
  std::optional<RawResponse> refused;
  for (int i = 0; i < 256 && !refused; ++i) {
    auto connection = std::make_unique<RawConnection>(wendal.port());
    connection->send(WendalProcess::requestText("GET", kPingPath, "", ""));
    auto answer = connection->readResponse();
    ASSERT_TRUE(answer) << "connection " << i << " got no answer";
    if (answer->status == 503) {
      refused = answer;
    } else {
      ASSERT_EQ(answer->status, 200);
      held.push_back(std::move(connection));
    }
  }
  ASSERT_TRUE(refused) << "no connection was refused";
  EXPECT_EQ(refused->headers.get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(refused->body, "{\"message\":\"Service Unavailable\"}\n");
  EXPECT_GT(held.size(), 10u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(wendal.get(kPingPath).status, 503);

  ASSERT_TRUE(eventually([&] {
    std::size_t total = 0;
    for (const auto& record : recordsStartingWith("Refused connections above the limit.")) {
      total += record.value("refused", 0u);
    }
    return total == 21;
  }));
  const auto records = recordsStartingWith("Refused connections above the limit.");
  EXPECT_LT(records.size(), 21u);  // counted, not one record per connection
  EXPECT_EQ(records.front().value("level", ""), "warn");
  EXPECT_EQ(records.front().value("limit", 0u), held.size());

  held.pop_back();
  EXPECT_TRUE(eventually([&] { return wendal.get(kPingPath).status == 200; }));
}

TEST_F(LimitsTest, SigtermLetsARequestInProgressFinishAndExitsWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  fakes::Answer held = FakePlatform::reply(200, 0, nullptr);
  held.waitForRelease = true;
  platform.answerOnce(PlatformCall::MaxTransactionEnd, held);
  RawConnection idle(wendal.port());
  idle.send(WendalProcess::requestText("GET", kPingPath, "", ""));
  ASSERT_TRUE(idle.readResponse());

  auto download = std::async(std::launch::async, [&] {
    return wendal.get("/wendal/api/v1/transactions", bearer(sessionToken("key-1")));
  });
  ASSERT_TRUE(eventually([&] { return platform.count(PlatformCall::MaxTransactionEnd) == 1; }));
  wendal.signal(SIGTERM);
  EXPECT_TRUE(idle.waitForClose());
  EXPECT_TRUE(eventually([&] { return !accepting(); }));
  platform.peer().release();
  const RawResponse answer = download.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Connection"), "close");
  EXPECT_EQ(wendal.waitForExit(), 0);
  const auto stopped = recordsStartingWith("Stopped on signal [Terminated].");
  ASSERT_EQ(stopped.size(), 1u) << wendal.standardError();
  EXPECT_EQ(stopped[0].value("cut", -1), 0);
}

TEST_F(LimitsTest, AStopCutsWhatOutlastsItsBound) {
  config.application = {{"stop-timeout", "1s"}};
  ASSERT_NO_FATAL_FAILURE(startWendal());
  fakes::Answer held = FakePlatform::reply(200, 0, nullptr);
  held.waitForRelease = true;
  platform.answerOnce(PlatformCall::MaxTransactionEnd, held);
  RawConnection download(wendal.port());
  download.send(WendalProcess::requestText("GET", "/wendal/api/v1/transactions",
                                           bearer(sessionToken("key-1")), ""));
  ASSERT_TRUE(eventually([&] { return platform.count(PlatformCall::MaxTransactionEnd) == 1; }));
  wendal.signal(SIGINT);
  EXPECT_EQ(wendal.waitForExit(), 0);
  const auto stopped = recordsStartingWith("Stopped on signal [Interrupt].");
  ASSERT_EQ(stopped.size(), 1u) << wendal.standardError();
  EXPECT_EQ(stopped[0].value("cut", -1), 1);
  platform.peer().release();
}

}  // namespace
}  // namespace wendal_test
