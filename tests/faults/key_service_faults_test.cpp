// The key service against a platform that fails in every way: down, silent, slow, cut off,
// refusing the service's login for ever, flooding it with 50 MB, talking no JSON or no HTTP at
// all. Throughout the key service answers ping; each key request gets one answer; afterwards,
// with the platform healthy again, every route works.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform_iot.h"  // waitUntil
#include "tests/faults/key_service_fixture.h"
#include "tests/faults/ping_watch.h"
#include "tests/faults/switchable_door.h"

namespace faults {
namespace {

using fakes::Answer;
using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kUnauthorizedLogin =
    R"({"zarq":"UNAUTHORIZED_ACCESS","message":"unauthorized access, please check credentials"})"
    "\n";
constexpr std::string_view kKeyUnknown =
    R"({"zarq":"KEY_UNKNOWN","message":"not sure how this happened"})"
    "\n";

constexpr PlatformCall kAllCalls[] = {PlatformCall::FindLock,
                                      PlatformCall::AddLock,
                                      PlatformCall::LogEvent,
                                      PlatformCall::UpdateLockState,
                                      PlatformCall::UpdateLocation,
                                      PlatformCall::UpdateLastChange,
                                      PlatformCall::FlagLatchReplacement,
                                      PlatformCall::FlagLockReplacement,
                                      PlatformCall::CheckReplacement,
                                      PlatformCall::GetKey,
                                      PlatformCall::CreateKey,
                                      PlatformCall::UpdateKey,
                                      PlatformCall::AssignKey,
                                      PlatformCall::UpdateKeyPosition,
                                      PlatformCall::UpdateTransactionStatus,
                                      PlatformCall::TransactionPage,
                                      PlatformCall::MaxTransactionEnd,
                                      PlatformCall::DynamicTransaction,
                                      PlatformCall::Login,
                                      PlatformCall::Keyholder};

// The first platform call of each route under test: login, download, upload and sync.
constexpr PlatformCall kFirstCalls[] = {PlatformCall::Login, PlatformCall::MaxTransactionEnd,
                                        PlatformCall::FindLock, PlatformCall::GetKey};

std::string megabytes(std::size_t count, char fill) {
  return std::string(count * 1024 * 1024, fill);
}

// A valid envelope around `result` whose "rm" alone is `padding` bytes long.
std::string paddedEnvelope(const nlohmann::json& result, std::size_t padding) {
  return nlohmann::json{
      {"rc", 200}, {"rm", std::string(padding, 'x')}, {"src", ""}, {"result", result}}
      .dump();
}

struct PlatformFault {
  std::string name;
  Answer answer;      // what each faulted call gets (unused when the platform is down)
  bool down = false;  // nothing listens at the platform's address
  bool held = false;  // the answers wait until released: only the pool's time-out frees
  bool slow = false;  // each route's first call is answered right, but seconds late
  std::string poolTimeout = "2s";
  int extraDownloads = 0;  // more downloads at once than the pool has workers
};

void PrintTo(const PlatformFault& fault, std::ostream* out) {
  *out << fault.name;
}

Answer held() {
  Answer answer;
  answer.waitForRelease = true;
  return answer;
}

Answer status(int code, std::string body) {
  return Answer{code, std::move(body)};
}

std::vector<PlatformFault> platformFaults() {
  const std::string envelope = FakePlatform::envelope(200, {{"maxEnd", nullptr}}).dump();
  return {
      {"Down", {}, true},
      {"ClosesWithoutAnswer", Answer::closeWithoutAnswer()},
      {"AcceptsAndNeverAnswers", held(), false, true, false, "2s", 4},
      {"StallsMidBody", Answer::stallBody(200, envelope, 5), false, true},
      {"AnswersAfterSeconds", {}, false, false, true, "10s"},
      {"ResetsMidBody", Answer::cutBody(200, envelope, 7, /*reset=*/true)},
      {"ClosesMidBody", Answer::cutBody(200, envelope, 7)},
      {"Answers401ForEver", status(401, R"({"message":"who are you"})")},
      {"Answers500WithHtml", status(500, "<html><body>Bad gateway</body></html>")},
      {"Sends50MegabytesOfNoJson", status(200, megabytes(50, 'z'))},
      {"SendsBinaryBytes", status(200, std::string("\x00\xff\xfe{\"rc\":\x01\x80", 11))},
      {"SendsJsonOfTheWrongShape", status(200, R"([1,{"rc":"two"},null])")},
      {"TalksNoHttp", Answer::rawBytes("SSH-2.0-OpenSSH_9.2\r\n\r\n")},
  };
}

// The faults of a transaction page alone: those of the whole platform that a single answer can
// have, and an envelope of no result with a failure status (which the event log, unlike the page,
// takes as recorded, so it is no fault for the other routes).
std::vector<PlatformFault> pageFaults() {
  std::vector<PlatformFault> faults;
  for (PlatformFault& fault : platformFaults()) {
    if (!fault.down && !fault.slow) faults.push_back(std::move(fault));
  }
  faults.push_back({"Answers503WithAnEnvelopeOfNoResult",
                    status(503, R"({"rc":503,"rm":"maintenance","src":"","result":null})")});
  return faults;
}

fakes::FakeLock fixtureLock() {
  fakes::FakeLock lock;
  lock.lockId = "lock-a";
  lock.rfId = kLockRf;
  lock.serialNo = kLockSerial;
  return lock;
}

// The platform's own answer to the first call of each route, `delay` late.
std::vector<std::pair<PlatformCall, Answer>> slowFirstAnswers(std::chrono::milliseconds delay) {
  std::vector<std::pair<PlatformCall, Answer>> answers{
      {PlatformCall::Login,
       FakePlatform::reply(200, 200,
                           {{"userId", kUserId}, {"userName", kUser}, {"token", kOrvanToken}})},
      {PlatformCall::MaxTransactionEnd, FakePlatform::reply(200, 200, {{"maxEnd", nullptr}})},
      {PlatformCall::FindLock, FakePlatform::reply(200, 200, fixtureLock().toJson())},
      {PlatformCall::GetKey, FakePlatform::reply(200, 200,
                                                 {{"keyId", kKey},
                                                  {"userId", kUserId},
                                                  {"boxNo", ""},
                                                  {"validated", true},
                                                  {"swVersion", "2.0"}})},
  };
  for (auto& [call, answer] : answers) answer.delay = delay;
  return answers;
}

class KeyServiceFaults : public KeyServiceTest,
                         public ::testing::WithParamInterface<PlatformFault> {
 protected:
  KeyServiceFaults() : door(platform.peer().port()) {}

  void applyFault(const PlatformFault& fault) {
    if (fault.down) return;
    if (fault.slow) {
      for (auto& [call, answer] : slowFirstAnswers(std::chrono::milliseconds(2500))) {
        platform.answerAlways(call, answer);
      }
      return;
    }
    for (PlatformCall call : kAllCalls) platform.answerAlways(call, fault.answer);
  }

  void heal() {
    platform.clearAllAnswers();
    platform.peer().release();
    door.open();
  }

  SwitchableDoor door;
};

TEST_P(KeyServiceFaults, EveryRequestIsAnsweredPingNeverStopsAndAllWorksAfterwards) {
  const PlatformFault& fault = GetParam();
  config.poolTimeout = fault.poolTimeout;
  // A platform that is down is a door that refuses until it is healed.
  if (fault.down) config.platformUrl = door.url();
  ASSERT_NO_FATAL_FAILURE(startWendal());
  PingWatch pings(httpProbe(wendal.port(), kPingPath));
  applyFault(fault);

  // The four routes at once, and for some faults more downloads than the pool has workers.
  auto signedIn = std::async(std::launch::async, [&] { return login(); });
  auto page = std::async(std::launch::async, [&] { return download(); });
  auto uploaded = std::async(std::launch::async, [&] { return upload(); });
  auto synced = std::async(std::launch::async, [&] { return sync(); });
  std::vector<std::future<RawResponse>> more;
  for (int i = 0; i < fault.extraDownloads; ++i) {
    more.push_back(std::async(std::launch::async, [&] { return download(); }));
  }

  if (!fault.down) {
    // The platform has the calls; while they wait or fail, ping is answered.
    for (PlatformCall call : kFirstCalls) {
      EXPECT_TRUE(
          fakes::waitUntil([&] { return platform.count(call) > 0; }, std::chrono::seconds(20)))
          << fakes::callName(call);
    }
    EXPECT_EQ(wendal.get(kPingPath).status, 200);
  }

  if (fault.slow) {
    EXPECT_EQ(signedIn.get().status, 200);
    EXPECT_EQ(page.get().status, 200);
    EXPECT_EQ(uploaded.get().body, "[{\"id\":1}]\n");
    EXPECT_EQ(synced.get().status, 200);
    for (auto& other : more) EXPECT_EQ(other.get().status, 200);
  } else {
    const RawResponse login = signedIn.get();
    EXPECT_EQ(login.status, 401);
    EXPECT_EQ(login.body, kUnauthorizedLogin);
    const RawResponse download = page.get();
    EXPECT_EQ(download.status, 500);
    EXPECT_EQ(download.body, "null\n");
    const RawResponse upload = uploaded.get();
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(upload.body, "null\n");  // nothing the platform did not record is acknowledged
    const RawResponse sync = synced.get();
    EXPECT_EQ(sync.status, 500);
    EXPECT_EQ(sync.body, kKeyUnknown);
    for (auto& other : more) {
      const RawResponse answer = other.get();
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, "null\n");
    }
  }
  EXPECT_TRUE(pings.waitForAnswers(1));
  // No page was delivered, so no key has a pending file.
  if (!fault.slow) {
    EXPECT_FALSE(std::filesystem::exists(wendal.cacheDir() + "/" + kKey));
  }

  heal();
  expectEveryRouteWorks();
  // The pool's workers are all free again: more callers than workers are all served.
  std::vector<std::future<RawResponse>> burst;
  for (int i = 0; i < 3 * config.poolMax; ++i) {
    burst.push_back(std::async(std::launch::async, [&] { return sync(); }));
  }
  for (auto& answer : burst) EXPECT_EQ(answer.get().status, 200);

  pings.stop();
  EXPECT_THAT(pings.failures(), IsEmpty());
  EXPECT_GT(pings.answered(), 0u);
  EXPECT_TRUE(wendal.running());
}

// The platform fails only on the transaction page, after it has told the latest end: the key must
// not be told that it has no transactions, and its pending page stays as it was.
class TransactionPageFaults : public KeyServiceFaults {};

TEST_P(TransactionPageFaults, AFailedPageIsNeverDeliveredAsAnEmptyOne) {
  const PlatformFault& fault = GetParam();
  config.poolTimeout = fault.poolTimeout;
  ASSERT_NO_FATAL_FAILURE(startWendal());
  ASSERT_EQ(download().status, 200);
  const std::string cacheFile = wendal.cacheDir() + "/" + kKey;
  ASSERT_TRUE(std::filesystem::exists(cacheFile));
  const std::string pending = wendal_test::splitLines(
      std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(cacheFile)),
                  std::istreambuf_iterator<char>()))[0];
  const std::size_t statusUpdates = platform.count(PlatformCall::UpdateTransactionStatus);

  platform.answerAlways(PlatformCall::TransactionPage, fault.answer);
  const RawResponse answer = download();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "null\n");
  EXPECT_EQ(platform.count(PlatformCall::UpdateTransactionStatus), statusUpdates);
  EXPECT_TRUE(std::filesystem::exists(cacheFile));

  platform.clearAllAnswers();
  platform.peer().release();
  expectEveryRouteWorks();
}

INSTANTIATE_TEST_SUITE_P(Platform, KeyServiceFaults, ::testing::ValuesIn(platformFaults()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Platform, TransactionPageFaults, ::testing::ValuesIn(pageFaults()),
                         [](const auto& info) { return info.param.name; });

// ---- Big and slow answers that are sound ----------------------------------------------------

using KeyServiceBigAnswers = KeyServiceTest;

TEST_F(KeyServiceBigAnswers, A50MegabytePageThatIsJsonIsDelivered) {
  // About size, not time: moving 50 MB under the thread sanitizer takes longer than the default.
  config.poolTimeout = "60s";
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const nlohmann::json page{
      {"list", {scheduleOf(kKey, "T1", "L1")}}, {"count", 1}, {"limit", 200}, {"offset", 0}};
  platform.answerOnce(PlatformCall::TransactionPage,
                      Answer{200, paddedEnvelope(page, 50u * 1024 * 1024)});
  PingWatch pings(httpProbe(wendal.port(), kPingPath));

  const RawResponse answer = download();
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, HasSubstr(R"("id":"T1")"));
  EXPECT_LT(answer.body.size(), 4096u);
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])").body, "true\n");

  EXPECT_TRUE(pings.waitForAnswers(1));
  pings.stop();
  EXPECT_THAT(pings.failures(), IsEmpty());
  expectEveryRouteWorks();
}

TEST_F(KeyServiceBigAnswers, PingIsAnsweredWhileASlowPlatformCallIsInFlight) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  platform.answerOnce(PlatformCall::MaxTransactionEnd, held());
  auto page = std::async(std::launch::async, [&] { return download(); });
  ASSERT_TRUE(fakes::waitUntil([&] { return platform.count(PlatformCall::MaxTransactionEnd) > 0; },
                               std::chrono::seconds(20)));
  // The download waits on the platform; ping and another key do not.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wendal.get(kPingPath).status, 200);
  EXPECT_EQ(upload().body, "[{\"id\":1}]\n");
  platform.peer().release();
  const RawResponse answer = page.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, HasSubstr(R"("id":"T1")"));
}

}  // namespace
}  // namespace faults
