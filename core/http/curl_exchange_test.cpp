#include "core/http/curl_exchange.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_peer.h"
#include "tests/fakes/loopback_ports.h"

namespace http {
namespace {

using fakes::Answer;
using fakes::FakePeer;
using namespace std::chrono_literals;

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(CurlExchange, GivesStatusReasonOrderedHeadersAndBody) {
  FakePeer peer;
  peer.on(
      "GET", "/thing",
      Answer{.status = 201,
             .body = "made",
             .headers = {{"X-Multi", "one"}, {"Content-Type", "text/plain"}, {"x-multi", "two"}},
             .reason = "Created Just Now"});
  CurlExchange exchange;
  const Result result = exchange.perform(get(peer.url() + "/thing?x=1"));
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.reason, "Created Just Now");
  EXPECT_EQ(result.body, "made");
  EXPECT_FALSE(result.bodyCutOff);
  ASSERT_NE(result.headers.find("x-MULTI"), nullptr);
  EXPECT_EQ(*result.headers.find("X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(result.headers.first("content-type"), "text/plain");
  EXPECT_EQ(result.headers.begin()->first, "X-Multi");  // order of first arrival
  EXPECT_EQ(peer.requests().at(0).target, "/thing?x=1");
}

TEST(CurlExchange, SendsOnlyTheCallersHeadersAndTheBodyLength) {
  FakePeer peer;
  peer.onPrefix("*", "/", Answer{200, "ok"});
  CurlExchange exchange;

  Request post = get(peer.url() + "/post");
  post.method = "POST";
  post.body = "a=b";
  post.headers = {{"X-Empty", ""}, {"Content-Length", "999"}, {"X-Twice", "1"}, {"X-Twice", "2"}};
  Request put = get(peer.url() + "/put");
  put.method = "PUT";
  put.body = "{\"k\":1}";
  put.headers = {{"Content-Type", "application/json"}};
  Request emptyPost = get(peer.url() + "/empty");
  emptyPost.method = "POST";
  Request remove = get(peer.url() + "/remove");
  remove.method = "DELETE";

  for (const Request& request : {post, put, emptyPost, remove}) {
    const Result result = exchange.perform(request);
    ASSERT_EQ(result.status, 200) << request.method << " "
                                  << (result.error ? result.error->text : "");
  }
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);

  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "a=b");
  EXPECT_EQ(requests[0].headerValues("Content-Length"), std::vector<std::string>{"3"});
  EXPECT_FALSE(requests[0].hasHeader("Content-Type"));  // no form type of libcurl's own
  EXPECT_FALSE(requests[0].hasHeader("Accept"));
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
  EXPECT_EQ(requests[0].headerValues("X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(requests[0].headerValues("X-Twice"), (std::vector<std::string>{"1", "2"}));

  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "{\"k\":1}");
  EXPECT_EQ(requests[1].headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_FALSE(requests[1].hasHeader("Expect"));

  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].header("Content-Length"), "0");

  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_FALSE(requests[3].hasHeader("Content-Length"));

  // One handle, one kept-alive connection.
  EXPECT_EQ(peer.connectionCount(), 1u);
}

TEST(CurlExchange, KeepsDotSegmentsOfThePath) {
  FakePeer peer;
  CurlExchange exchange;
  exchange.perform(get(peer.url() + "/a/../b/./c"));
  ASSERT_EQ(peer.requestCount(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/a/../b/./c");
}

TEST(CurlExchange, RefusesHeadersThatWouldSplitTheRequest) {
  FakePeer peer;
  CurlExchange exchange;
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"X-Bad", "a\r\nInjected: yes"}, {"Bad Name", "x"}, {"", "x"}}) {
    Request request = get(peer.url() + "/");
    request.headers = {header};
    const Result result = exchange.perform(request);
    EXPECT_FALSE(result.answered());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, ErrorKind::InvalidRequest);
  }
  EXPECT_EQ(peer.requestCount(), 0u);
}

TEST(CurlExchange, ReportsARefusedConnection) {
  const fakes::RefusingPort refusing;
  CurlExchange exchange;
  const Result result = exchange.perform(get(refusing.url() + "/x"));
  EXPECT_FALSE(result.answered());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, ErrorKind::Connect);
  EXPECT_FALSE(result.error->text.empty());
}

TEST(CurlExchange, RefusesOtherSchemes) {
  CurlExchange exchange;
  const Result result = exchange.perform(get("file:///etc/passwd"));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, ErrorKind::InvalidRequest);
  EXPECT_TRUE(result.body.empty());
}

TEST(CurlExchange, TimeOutCutsTheBodyAndKeepsWhatArrived) {
  FakePeer peer;
  peer.on("GET", "/slow", Answer::stallBody(200, "0123456789", 4));
  CurlExchange exchange;
  Request request = get(peer.url() + "/slow");
  request.timeout = 1500ms;
  const Result result = exchange.perform(request);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "0123");
  EXPECT_TRUE(result.bodyCutOff);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, ErrorKind::Timeout);
}

TEST(CurlExchange, TimeOutBeforeTheAnswerGivesNoAnswer) {
  FakePeer peer;
  Answer held{200, "late"};
  held.waitForRelease = true;
  peer.on("GET", "/held", held);
  CurlExchange exchange;
  Request request = get(peer.url() + "/held");
  request.timeout = 300ms;
  const Result result = exchange.perform(request);
  EXPECT_FALSE(result.answered());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, ErrorKind::Timeout);
  peer.release();
}

TEST(CurlExchange, SurvivesNonsenseFromThePeerAndRecovers) {
  struct Case {
    const char* name;
    Answer answer;
    bool answered;  // whether the status arrives (with a cut body)
  };
  const std::vector<Case> cases = {
      {"garbage status line", Answer::rawBytes("GARBAGE NONSENSE\r\n\r\n"), false},
      {"bad status code", Answer::rawBytes("HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"), false},
      {"huge header",
       Answer::rawBytes("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(300 * 1024, 'h') +
                        "\r\nContent-Length: 0\r\n\r\n"),
       false},
      {"close without answer", Answer::closeWithoutAnswer(), false},
      {"close mid-body", Answer::cutBody(200, "0123456789", 3), true},
      {"reset mid-body", Answer::cutBody(200, "0123456789", 3, true), true},
  };
  FakePeer peer;
  peer.on("GET", "/good", Answer{200, "fine"});
  CurlExchange exchange;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.on("GET", "/bad", c.answer);
    Request request = get(peer.url() + "/bad");
    request.timeout = 10s;
    const Result bad = exchange.perform(request);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.answered(), c.answered);
    if (c.answered) {
      EXPECT_TRUE(bad.bodyCutOff);
      EXPECT_EQ(bad.body, "012");
    }
    const Result good = exchange.perform(get(peer.url() + "/good"));
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, "fine");
  }
}

// A peer that reads a request on a kept-alive connection and then closes it without answering:
// a request with a side effect must not be sent again on a fresh connection (the peer may have
// acted on it), while a GET may be.
TEST(CurlExchange, ARequestClosedOnAReusedConnectionIsNotSentAgainUnlessItIsAGet) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    std::size_t arrivals;  // of the second request
    bool answered;
  };
  const Case cases[] = {
      {"POST", std::string("{\"frame\":2}"), 1, false},
      {"PUT", std::string("{\"lock\":2}"), 1, false},
      {"POST", std::nullopt, 1, false},
      {"DELETE", std::nullopt, 1, false},
      {"GET", std::nullopt, 2, true},
      {"HEAD", std::nullopt, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.body ? " with body" : ""));
    FakePeer peer;
    peer.on("*", "/first", Answer{200, "one"});
    peer.on("*", "/second", std::vector<Answer>{Answer::closeWithoutAnswer(), Answer{200, "two"}});
    CurlExchange exchange;
    Request first = get(peer.url() + "/first");
    first.method = c.method;
    first.body = c.body;
    ASSERT_EQ(exchange.perform(first).status, 200);
    Request second = first;
    second.url = peer.url() + "/second";
    const Result result = exchange.perform(second);

    std::size_t arrivals = 0;
    for (const auto& request : peer.requests()) arrivals += request.path == "/second" ? 1 : 0;
    EXPECT_EQ(arrivals, c.arrivals);
    EXPECT_EQ(result.answered(), c.answered);
    if (!c.answered) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->kind, ErrorKind::Transfer) << result.error->text;
    }
    // The exchange goes on with a fresh connection.
    EXPECT_EQ(exchange.perform(first).status, 200);
  }
}

// A connection the peer closed while it was idle is noticed before it is reused: the next request,
// POST included, goes out once on a fresh connection and is answered.
TEST(CurlExchange, AnIdleConnectionClosedByThePeerIsReplacedQuietly) {
  FakePeer peer;
  peer.on("POST", "/once", Answer{.status = 200, .body = "ok", .closeAfter = true});
  peer.on("POST", "/again", Answer{200, "again"});
  CurlExchange exchange;
  Request post = get(peer.url() + "/once");
  post.method = "POST";
  post.body = "a";
  ASSERT_EQ(exchange.perform(post).status, 200);
  post.url = peer.url() + "/again";
  const Result result = exchange.perform(post);
  EXPECT_EQ(result.status, 200) << (result.error ? result.error->text : "");
  EXPECT_EQ(peer.requestCount(), 2u);
  EXPECT_EQ(peer.connectionCount(), 2u);
}

TEST(CurlExchange, SendsThroughAnExplicitProxy) {
  FakePeer proxy;
  proxy.on("GET", "/via/proxy", Answer{200, "proxied"});
  CurlExchange exchange;
  Request request = get("http://platform.example.invalid/via/proxy?q=1");
  request.proxy = proxy.url();
  const Result result = exchange.perform(request);
  ASSERT_EQ(result.status, 200) << (result.error ? result.error->text : "");
  EXPECT_EQ(result.body, "proxied");
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://platform.example.invalid/via/proxy?q=1");
  EXPECT_EQ(proxy.requests()[0].header("Host"), "platform.example.invalid");
}

TEST(CurlExchange, ExplicitNoProxyListGoesDirect) {
  FakePeer peer;
  peer.on("GET", "/direct", Answer{200, "direct"});
  CurlExchange exchange;
  Request request = get(peer.url() + "/direct");
  const fakes::RefusingPort refusing;
  request.proxy = refusing.url();
  request.noProxy = "127.0.0.1";
  const Result result = exchange.perform(request);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "direct");
}

// An explicit proxy with no exceptions serves every host, whatever the environment's no-proxy
// variables say.
TEST(CurlExchange, ExplicitProxyIgnoresTheEnvironmentsNoProxyList) {
  for (const char* variable : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(variable);
    FakePeer proxy;
    proxy.onPrefix("GET", "/", Answer{200, "proxied"});
    FakePeer peer;
    peer.onPrefix("GET", "/", Answer{200, "direct"});
    ScopedEnvironment environment(variable, "127.0.0.1,localhost");
    CurlExchange exchange;
    Request request = get(peer.url() + "/x");
    request.proxy = proxy.url();
    const Result result = exchange.perform(request);
    EXPECT_EQ(result.body, "proxied") << (result.error ? result.error->text : "");
    EXPECT_EQ(peer.requestCount(), 0u);
  }
}

TEST(CurlExchange, UsesTheEnvironmentsProxyInEitherCase) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    FakePeer proxy;
    proxy.onPrefix("GET", "/", Answer{200, "from env"});
    ScopedEnvironment environment(variable, proxy.url());
    CurlExchange exchange;
    const Result result = exchange.perform(get("http://platform.example.invalid/env"));
    EXPECT_EQ(result.status, 200) << (result.error ? result.error->text : "");
    EXPECT_EQ(proxy.requestCount(), 1u);
  }
}

// One exchange asks the environment for each request: an origin it connected to directly does not
// make other origins direct, nor does a proxied one make loopback go through the proxy.
TEST(CurlExchange, EnvironmentProxyIsChosenPerOrigin) {
  FakePeer proxy;
  proxy.onPrefix("GET", "/", Answer{200, "from env"});
  FakePeer peer;
  peer.on("GET", "/x", Answer{200, "direct"});
  ScopedEnvironment environment("HTTP_PROXY", proxy.url());
  CurlExchange exchange;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(exchange.perform(get(peer.url() + "/x")).body, "direct");
    EXPECT_EQ(exchange.perform(get(peer.url() + "/x")).body, "direct");
    EXPECT_EQ(exchange.perform(get("http://platform.example.invalid/env")).body, "from env");
    EXPECT_EQ(exchange.perform(get("http://platform.example.invalid/env")).body, "from env");
  }
  EXPECT_EQ(proxy.requestCount(), 4u);
  EXPECT_EQ(peer.requestCount(), 4u);
}

TEST(CurlExchange, EnvironmentProxyNeverServesLoopbackOrTheNoProxyList) {
  const fakes::RefusingPort refusing;
  ScopedEnvironment environment("HTTP_PROXY", refusing.url());
  FakePeer peer;
  peer.on("GET", "/x", Answer{200, "direct"});
  CurlExchange exchange;
  EXPECT_EQ(exchange.perform(get(peer.url() + "/x")).status, 200);
  EXPECT_EQ(exchange.perform(get("http://localhost:" + std::to_string(peer.port()) + "/x")).status,
            200);
}

}  // namespace
}  // namespace http
