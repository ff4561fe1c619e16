#pragma once

// A key service under fault and security tests: the real vorl-wendal against the fake platform,
// which holds one user with one key, one lock and two transactions of that key. The four routes
// a key uses (login, download, confirm and upload) and the configuration sync are one call each.
// At the end of every test everything the program wrote is searched for the run's secrets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform.h"
#include "tests/faults/secret_scan.h"
#include "tests/wendal/test_tokens.h"
#include "tests/wendal/wendal_fixture.h"

namespace faults {

using wendal_test::RawResponse;

inline constexpr const char* kUser = "alice";
inline constexpr const char* kUserPassword = "pw-Al1ce-9f3e";
inline constexpr const char* kUserId = "user-1";
inline constexpr const char* kOrvanToken = "orvan-token-5d2a";
inline constexpr const char* kCookie = "JSESSIONID=c00k1e-77b1; Path=/; HttpOnly";
inline constexpr const char* kCookieValue = "c00k1e-77b1";
inline constexpr const char* kKey = "key-1";
inline constexpr std::int64_t kLockRf = 100;
inline constexpr std::int32_t kLockSerial = 200;

inline constexpr const char* kLoginPath = "/wendal/v1/login";
inline constexpr const char* kPingPath = "/wendal/v1/ping";
inline constexpr const char* kTransactionsPath = "/wendal/api/v1/transactions";
inline constexpr const char* kEventsPath = "/wendal/api/v1/events";
inline constexpr const char* kConfigPath = "/wendal/api/v1/config";

// A schedule of `keyId` for lock `lockId` as the platform sends it.
inline nlohmann::json scheduleOf(const std::string& keyId, const std::string& transId,
                                 const std::string& lockId) {
  return {{"transId", transId},
          {"transStart", 1000},
          {"transEnd", 2000},
          {"keyId", keyId},
          {"lockId", lockId},
          {"lockRfId", kLockRf},
          {"lockSerialNo", kLockSerial},
          {"lockDescription", "door"},
          {"lockLongitude", nullptr},
          {"lockLatitude", nullptr},
          {"scheduleOperation", "OPEN"},
          {"jobCard", nullptr},
          {"longitude", nullptr},
          {"latitude", nullptr},
          {"radius", nullptr}};
}

inline std::string loginBody(const std::string& keyId,
                             const std::string& password = kUserPassword) {
  return nlohmann::json{
      {"username", kUser}, {"password", password}, {"key", {{"id", keyId}, {"version", "2.0"}}}}
      .dump();
}

// One close event at the fixture's lock.
inline constexpr const char* kOneEvent =
    R"([{"id":1,"keyId":"key-1","type":3,"rfId":100,"serial":200,"time":1000}])";

class KeyServiceTest : public wendal_test::WendalTest {
 protected:
  KeyServiceTest() {
    platform.addUser({kUser, kUserPassword, kUserId, kOrvanToken, {kCookie}});
    fakes::FakeKey key;
    key.keyId = kKey;
    key.userId = kUserId;
    key.validated = true;
    key.swVersion = "2.0";
    platform.putKey(key);
    fakes::FakeLock lock;
    lock.lockId = "lock-a";
    lock.rfId = kLockRf;
    lock.serialNo = kLockSerial;
    platform.putLock(lock);
    platform.setSchedules(kKey, {scheduleOf(kKey, "T1", "L1"), scheduleOf(kKey, "T2", "L2")});
    // The program makes the cache directory, not the data directory above it.
    std::filesystem::create_directories(wendal.dataDir());
  }

  void TearDown() override { expectNoSecretsWritten(); }

  // Everything the program wrote so far, searched for the run's secrets.
  void expectNoSecretsWritten() {
    const std::string written = wendal.standardOutput() + wendal.standardError();
    EXPECT_THAT(secretsIn(written, secrets()), ::testing::IsEmpty());
  }

  std::vector<std::string> secrets() const {
    std::vector<std::string> all{kUserPassword, kOrvanToken, kCookieValue,
                                 std::string(wendal_test::kTestSecret), config.orvandPassword,
                                 config.plainPassword,
                                 // Base64 of "service-user:service-password", the Basic header.
                                 "c2VydmljZS11c2VyOnNlcnZpY2UtcGFzc3dvcmQ"};
    std::lock_guard lock(tokensMutex);
    all.insert(all.end(), tokens.begin(), tokens.end());
    return all;
  }

  // A session token of `keyId`, remembered as a secret of the run.
  std::string tokenOf(const std::string& keyId) {
    std::string token = wendal_test::sessionToken(keyId);
    remember(token);
    return token;
  }
  void remember(const std::string& token) {
    std::lock_guard lock(tokensMutex);
    tokens.push_back(token);
  }

  RawResponse login(const std::string& keyId = kKey) {
    RawResponse answer = wendal.postJson(kLoginPath, loginBody(keyId));
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.contains("token") && body["token"].is_string()) {
      remember(body["token"].get<std::string>());
    }
    return answer;
  }
  RawResponse download(const std::string& keyId = kKey) {
    return wendal.get(kTransactionsPath, wendal_test::bearer(tokenOf(keyId)));
  }
  RawResponse confirm(const std::string& body, const std::string& keyId = kKey) {
    return wendal.postJson(kTransactionsPath, body, wendal_test::bearer(tokenOf(keyId)));
  }
  RawResponse upload(const std::string& body = kOneEvent, const std::string& keyId = kKey) {
    return wendal.postJson(kEventsPath, body, wendal_test::bearer(tokenOf(keyId)));
  }
  RawResponse sync(const std::string& body = R"({"id":"key-1","version":"2.0"})",
                   const std::string& keyId = kKey) {
    return wendal.postJson(kConfigPath, body, wendal_test::bearer(tokenOf(keyId)));
  }

  // Login, download, confirm, upload and sync of the fixture's key all work as with a healthy
  // platform.
  void expectEveryRouteWorks() {
    const RawResponse signedIn = login();
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_THAT(signedIn.body, ::testing::HasSubstr("\"token\":"));
    const RawResponse page = download();
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.body, ::testing::HasSubstr(R"("id":"T1")"));
    EXPECT_THAT(page.body, ::testing::HasSubstr(R"("id":"T2")"));
    const RawResponse confirmed =
        confirm(R"([{"lockId":"L1","transId":"T1"},{"lockId":"L2","transId":"T2"}])");
    EXPECT_EQ(confirmed.status, 200);
    EXPECT_EQ(confirmed.body, "true\n");
    const RawResponse uploaded = upload();
    EXPECT_EQ(uploaded.status, 200);
    EXPECT_EQ(uploaded.body, "[{\"id\":1}]\n");
    const RawResponse synced = sync();
    EXPECT_EQ(synced.status, 200) << synced.body;
    EXPECT_THAT(synced.body, ::testing::HasSubstr(R"("manualMode":false)"));
  }

  mutable std::mutex tokensMutex;
  std::vector<std::string> tokens;  // every session token of the run: secrets too
};

}  // namespace faults
