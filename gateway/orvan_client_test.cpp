#include "gateway/orvan_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gateway/pretty.h"
#include "gateway/test_support.h"
#include "tests/fakes/fake_peer.h"

namespace gateway {
namespace {

TEST(OrvanHeader, IsBasicWithPaddedBase64OfUserColonPassword) {
  struct Case {
    std::string user;
    std::string password;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"", "", "Basic Og=="},
      {"user", "pass", "Basic dXNlcjpwYXNz"},
      {"a", "b", "Basic YTpi"},
      {"\xc3\xa9", "\xe2\x82\xac", "Basic w6k64oKs"},  // UTF-8 bytes of é and €
  };
  for (const Case& c : cases) {
    Configuration config;
    config.OrvanUsername = c.user;
    config.OrvanPassword = c.password;
    EXPECT_EQ(generateOrvanHeader(config), c.header) << c.user;
  }
}

TEST(OrvanHeader, PlatformGetCarriesTheThreeHeaders) {
  Configuration config;
  config.OrvanURL = "http://platform";
  config.OrvanUsername = "u";
  config.OrvanPassword = "p";
  const http::Request request = platformGet(config, "/orvanservice/iot/register");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "http://platform/orvanservice/iot/register");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Authorization", "Basic dTpw"},
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache"}};
  EXPECT_EQ(request.headers, expected);
}

TEST(PrettyPrint, IndentsWithTabsAndLeavesNonJsonAlone) {
  EXPECT_EQ(jsonPrettyPrint(R"({"a":[1,2]})"), "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}");
  EXPECT_EQ(jsonPrettyPrint(R"({"e":{},"l":[]})"), "{\n\t\"e\": {},\n\t\"l\": []\n}");
  EXPECT_EQ(jsonPrettyPrint("not json {"), "not json {");
  EXPECT_EQ(jsonPrettyPrint(""), "");
}

TEST(MaskUrlPassword, ReplacesOnlyThePassword) {
  struct Case {
    std::string given;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://user:se/cr@et@[bad", "http://user:xxxxx@[bad"},
      {"http://u:p a ss@host", "http://u:xxxxx@host"},
      {"user:secret@host", "user:xxxxx@host"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maskUrlPassword(c.given), c.shown) << c.given;
}

TEST(StatusText, IsCodeAndReason) {
  http::Result ok;
  ok.status = 200;
  ok.reason = "OK";
  EXPECT_EQ(statusText(ok), "200 OK");
  http::Result bare;
  bare.status = 204;
  EXPECT_EQ(statusText(bare), "204");
}

TEST(HeaderMap, PrintsEachNameWithItsValues) {
  http::HeaderMap headers;
  headers.add("Content-Type", "application/json");
  headers.add("Via", "a");
  headers.add("Via", "b");
  headers.add("set-cookie", "session=abc");
  EXPECT_EQ(formatHeaderMap(headers),
            "map[Content-Type:[application/json] Via:[a b] set-cookie:[xxxxx]]");
  EXPECT_EQ(formatHeaderMap(http::HeaderMap{}), "map[]");
}

TEST(ExchangeFailure, ShowsNeitherQueryNorPassword) {
  http::Request request;
  request.method = "GET";
  request.url = "http://u:secret@127.0.0.1:1/path?token=abc";
  http::Result result;
  result.error = http::TransportError{http::ErrorKind::Connect, "connection refused"};
  const std::string text = exchangeFailure(request, result);
  EXPECT_EQ(text, "Get \"http://u:xxxxx@127.0.0.1:1/path\": connection refused");
}

TEST(SharedClient, ProxyOptionSendsEveryRequestThroughTheProxy) {
  testing::LogCapture log;
  fakes::FakePeer proxy;
  proxy.setDefault(fakes::Answer{200, "via proxy"});
  fakes::FakePeer target;
  const std::unique_ptr<IHttpClient> client = SetupSharedClient(proxy.url());
  http::Request request;
  request.url = target.url() + "/orvanservice/iot/device?offset=0";
  const http::Result result = client->perform(request);
  ASSERT_TRUE(result.answered());
  EXPECT_EQ(result.body, "via proxy");
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, target.url() + "/orvanservice/iot/device?offset=0");
  EXPECT_EQ(target.requestCount(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SharedClient, ProxyThatDoesNotParseIsLoggedMaskedAndSendsDirectly) {
  testing::LogCapture log;
  fakes::FakePeer target;
  target.setDefault(fakes::Answer{200, "direct"});
  const std::unique_ptr<IHttpClient> client = SetupSharedClient("http://user:hunter2@[bad");
  ASSERT_EQ(log.records().size(), 1u);
  const nlohmann::json record = log.records()[0];
  EXPECT_EQ(record["level"], "error");
  EXPECT_FALSE(record.contains("module"));
  EXPECT_TRUE(record["message"].get<std::string>().starts_with(
      "Could not parse proxy URL [http://user:xxxxx@[bad]. "));
  EXPECT_FALSE(log.contains("hunter2"));

  http::Request request;
  request.url = target.url() + "/x";
  const http::Result result = client->perform(request);
  ASSERT_TRUE(result.answered());
  EXPECT_EQ(result.body, "direct");
}

TEST(FreshClient, ReportsTransportFailuresAsResults) {
  DefaultClientFactory factory;
  http::Request request;
  request.url = "http://127.0.0.1:1/closed";
  const http::Result refused = factory.newClient()->perform(request);
  EXPECT_FALSE(refused.answered());
  ASSERT_TRUE(refused.error);
  request.url = "::not a url";
  EXPECT_FALSE(factory.newClient()->perform(request).answered());
}

// Whatever the client, a peer that accepts and never answers (or a proxy that does so) ends the
// exchange once its time is up, as a transport failure.
TEST(ExchangeTimeout, EndsTheExchangesOfEveryClient) {
  fakes::Answer held;
  held.waitForRelease = true;
  fakes::FakePeer silent;
  silent.setDefault(held);
  constexpr std::chrono::milliseconds kLimit(200);
  DefaultClientFactory factory(kLimit);
  struct Case {
    std::string name;
    std::unique_ptr<IHttpClient> client;
  };
  std::vector<Case> cases;
  cases.push_back({"default", NewDefaultClient(kLimit)});
  cases.push_back({"fresh", factory.newClient()});
  cases.push_back({"shared without proxy", SetupSharedClient("", kLimit)});
  cases.push_back({"shared through a silent proxy", SetupSharedClient(silent.url(), kLimit)});
  cases.push_back({"proxy without a URL", NewProxyClient(std::nullopt, kLimit)});
  for (const Case& c : cases) {
    http::Request request;
    request.url = silent.url() + "/orvanservice/iot/device";
    const http::Result result = c.client->perform(request);
    EXPECT_FALSE(result.answered()) << c.name;
    ASSERT_TRUE(result.error) << c.name;
    EXPECT_EQ(result.error->kind, http::ErrorKind::Timeout) << c.name;
  }
  // The peer may read a request only after its client gave up on it.
  EXPECT_TRUE(silent.waitForRequests(cases.size(), std::chrono::seconds(10)));
  EXPECT_EQ(silent.requestCount(), cases.size());
}

TEST(DefaultClients, KeepOneConnectionPerPeerAndThread) {
  fakes::FakePeer first;
  fakes::FakePeer second;
  first.setDefault(fakes::Answer{200, "first"});
  second.setDefault(fakes::Answer{200, "second"});
  DefaultClientFactory factory;
  const auto send = [&factory](const fakes::FakePeer& peer) {
    http::Request request;
    request.url = peer.url() + "/x";
    return factory.newClient()->perform(request).body;
  };
  // Requests that alternate between two peers, as uploads after message pages do.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send(first), "first");
    EXPECT_EQ(send(second), "second");
  }
  EXPECT_EQ(first.connectionCount(), 1u);
  EXPECT_EQ(second.connectionCount(), 1u);
  // The shared client without the proxy option has the same settings and the same connections.
  http::Request request;
  request.url = first.url() + "/y";
  EXPECT_EQ(SetupSharedClient("")->perform(request).body, "first");
  EXPECT_EQ(first.connectionCount(), 1u);
  // Another thread never uses this thread's connections.
  std::thread([&] { EXPECT_EQ(send(first), "first"); }).join();
  EXPECT_EQ(first.connectionCount(), 2u);
  EXPECT_EQ(send(first), "first");
  EXPECT_EQ(first.connectionCount(), 2u);
}

}  // namespace
}  // namespace gateway
