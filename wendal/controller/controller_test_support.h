#pragma once

// Shared by the tests of the controllers that call the platform: session tokens signed with the
// tests' secret, and a real server on a free port whose routes reach the fake platform through the
// real key service and a real pool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/web/bearer_token.h"
#include "core/web/jwt.h"
#include "core/web/test_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "wendal/common/config.h"
#include "wendal/handler/test_support.h"
#include "wendal/service/key_service.h"

namespace controller_test {

inline constexpr const char* kSecret = "controller-test-secret";
inline constexpr const char* kKeyId = "K1";
inline constexpr const char* kApiPrefix = "/wendal/api/v1";

inline std::int64_t inOneHour() {
  return web::unixSecondsNow() + 3600;
}

// The claims of a session token; a null `keyId` leaves that claim out.
inline nlohmann::json claimsFor(const nlohmann::json& keyId, std::int64_t exp = inOneHour()) {
  nlohmann::json claims = {{"userId", "user-1"},
                           {"sessionCookie", "cookie-1"},
                           {"orvanToken", "orvan-token-1"},
                           {"exp", exp}};
  if (!keyId.is_null()) claims["keyId"] = keyId;
  return claims;
}

inline std::string tokenForClaims(const nlohmann::json& claims) {
  return *web::signHS256(claims, kSecret);
}

inline std::string tokenFor(const std::string& keyId, std::int64_t exp = inOneHour()) {
  return tokenForClaims(claimsFor(keyId, exp));
}

// A body the binder refuses, and its answer.
struct BindCase {
  const char* name;
  const char* contentType;  // empty: no Content-Type header
  std::string body;
  int status;
  std::string message;
};

// A server with log capture, the fake platform, a pool on it and the key service. A fixture that
// adds members its routes use stops the server in its own destructor, before those members go.
class PlatformControllerTest : public web::testing::WebServerTest {
 protected:
  ~PlatformControllerTest() override {
    if (http_) http_->stop();
  }

  // The group of the key routes, behind the session-token check as in the program.
  web::Group& keyApi() {
    web::Group& api = web_.group(kApiPrefix);
    api.use(web::bearerToken(kSecret));
    return api;
  }

  // A request to a key route (`route` below the API prefix) with `token`.
  web::testing::RawResponse get(const std::string& route,
                                const std::string& token = tokenFor(kKeyId)) {
    return send("GET", kApiPrefix + route, "Authorization: Bearer " + token + "\r\n");
  }
  // The same with a body; an empty `contentType` sends none.
  web::testing::RawResponse post(const std::string& route, const std::string& body,
                                 const std::string& contentType, const std::string& token) {
    std::string headers = "Authorization: Bearer " + token + "\r\n";
    if (!contentType.empty()) headers += "Content-Type: " + contentType + "\r\n";
    return send("POST", kApiPrefix + route, headers, body);
  }

  // The binder's answer to `c` and the route's one error record of `module`, which says that `what`
  // could not be bound.
  void expectBindFailure(const web::testing::RawResponse& response, const BindCase& c,
                         const std::string& module, const std::string& what) const {
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, nlohmann::json({{"message", c.message}}).dump() + "\n");
    EXPECT_THAT(logs_.lines(), ::testing::ElementsAre(testsupport::logLine(
                                   "error", module,
                                   "Could not bind " + what + ". [code=" +
                                       std::to_string(c.status) + ", message=" + c.message + "]")));
  }

  testsupport::LogCapture logs_;  // first: set up before the pool's workers start
  fakes::FakePlatform platform_;
  std::shared_ptr<strell::HttpServicePool> pool_ = testsupport::makePool(platform_.url());
  service::OrvanKeyService keyService_{*pool_};
  common::Config config_;
};

}  // namespace controller_test
