// A pool request reaches the platform at most once: a platform that reads a request on a kept-alive
// connection and closes it without answering gets no second copy, and the call fails with 514.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "strell/basic_authentication.h"
#include "strell/http_service_pool.h"
#include "tests/fakes/fake_peer.h"

namespace strell {
namespace {

using fakes::Answer;
using fakes::FakePeer;
using namespace std::chrono_literals;

struct PoolKind {
  const char* name;
  bool withLogin;  // the service pool logs in with basic authorisation, the login pool does not
};

void PrintTo(const PoolKind& kind, std::ostream* out) {
  *out << kind.name;
}

class SingleDelivery : public ::testing::TestWithParam<PoolKind> {
 protected:
  std::shared_ptr<HttpServicePool> createPool() {
    HttpSettings settings;
    settings.URL = peer.url();
    settings.Username = "user";
    settings.Password = "pass";
    settings.Max = 1;  // one worker: every request after the first reuses its connection
    settings.Timeout = 10s;
    std::shared_ptr<ILoginProvider> login;
    if (GetParam().withLogin) login = std::make_shared<BasicAuthentication>();
    return CreateHttpServicePool(settings, login).pool;
  }

  std::size_t arrivals(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : peer.requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  FakePeer peer;
};

TEST_P(SingleDelivery, ABodyClosedOnAReusedConnectionIsNotSentAgain) {
  peer.on("GET", "/warm", Answer{200, "{}"});
  const auto pool = createPool();
  for (const std::string method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    peer.on(method, "/lock", std::vector<Answer>{Answer::closeWithoutAnswer(), Answer{200, "{}"}});
    ASSERT_EQ(pool->Get("/warm")->Code(), 200);
    const std::size_t before = arrivals("/lock");
    const auto reply = method == "POST" ? pool->Post("/lock", std::string("{\"state\":\"OPEN\"}"))
                                        : pool->Put("/lock", std::string("{\"state\":\"OPEN\"}"));
    EXPECT_EQ(reply->Code(), 514);
    EXPECT_EQ(arrivals("/lock"), before + 1);
    // The pool goes on: the next call is sent on a fresh connection and answered.
    EXPECT_EQ(pool->Get("/warm")->Code(), 200);
  }
}

TEST_P(SingleDelivery, AnIdleConnectionClosedByThePlatformIsReplaced) {
  peer.on("GET", "/bye", Answer{.status = 200, .body = "{}", .closeAfter = true});
  peer.on("POST", "/event", Answer{200, "{}"});
  const auto pool = createPool();
  ASSERT_EQ(pool->Get("/bye")->Code(), 200);
  EXPECT_EQ(pool->Post("/event", std::string("{}"))->Code(), 200);
  EXPECT_EQ(arrivals("/event"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pools, SingleDelivery,
                         ::testing::Values(PoolKind{"ServicePool", true},
                                           PoolKind{"LoginPool", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace strell
