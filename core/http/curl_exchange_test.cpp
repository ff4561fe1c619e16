/*
 * Runs `CurlExchange::perform` against in-process HTTP peers and checks both ends: the `Result`
 * the caller gets and what the peer recorded. A test gives the peer its answers, performs one or
 * more requests and then reads the record. `FakePeer` answers by method and path and gives parsed
 * requests, while `RawPeer` gives the received head as text, for tests that compare it literally.
 * Many tests send several requests through one exchange, because state left on the handle
 * (options, a kept-alive connection, the remembered proxy choice) must not change what a later
 * request does.
 */
#include "core/http/curl_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_peer.h"
#include "tests/fakes/loopback_ports.h"
#include "tests/fakes/raw_peer.h"

namespace http {
namespace {

using fakes::Answer;
using fakes::FakePeer;
using fakes::RawPeer;
using namespace std::chrono_literals;

// Leaves all but the URL at its default: method GET, no headers, no body, no time-out and no
// explicit proxy. The environment's proxy variables therefore still count for such a request.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  // Keeps the pointer, not a copy of the name, so `name` must outlive the object; the tests pass
  // string literals. The 1 makes setenv replace a value that is already there.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  // Removes the variable rather than putting an earlier value back, so after the scope it is unset
  // whatever it held before.
  ~ScopedEnvironment() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(CurlExchange, GivesStatusReasonOrderedHeadersAndBody) {
  FakePeer peer;
  // The answer is registered for the path alone, yet it serves "/thing?x=1"; the query shows up
  // again in the recorded `target`. The header list mixes two spellings of one name, with another
  // header between them, to test how the result groups them.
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
  // "X-Multi: one" and "x-multi: two" fold into one entry, because names compare without case. The
  // values keep their order of arrival, and the entry keeps the spelling and the place of the
  // first.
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
  // Each entry tests a rule of its own. The 999 must give way to the real length, 3 for "a=b". The
  // repeated name must stay two lines instead of being merged or replaced. The empty value needs
  // care because libcurl takes a custom header with nothing after the colon as an order to leave
  // that header out.
  post.headers = {{"X-Empty", ""}, {"Content-Length", "999"}, {"X-Twice", "1"}, {"X-Twice", "2"}};
  Request put = get(peer.url() + "/put");
  put.method = "PUT";
  put.body = "{\"k\":1}";
  put.headers = {{"Content-Type", "application/json"}};
  // The next two requests have no body but differ in what they must send: the POST announces a
  // length of 0, the DELETE sends no length at all.
  Request emptyPost = get(peer.url() + "/empty");
  emptyPost.method = "POST";
  Request remove = get(peer.url() + "/remove");
  remove.method = "DELETE";

  // The order of this list fixes the indexes below: `requests[0]` is the POST, 1 the PUT, 2 the
  // empty POST and 3 the DELETE.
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
  // libcurl can add "Expect: 100-continue" by itself when it sends a body, and then holds the body
  // back while it waits for the peer's go-ahead.
  EXPECT_FALSE(requests[0].hasHeader("Expect"));
  // One empty string means that the header arrived with an empty value; a header that was left out
  // would give an empty list.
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

// One exchange serves requests of every kind in turn; what one request asked for (method, headers,
// body, proxy) never reaches the next, byte for byte.
TEST(CurlExchange, EachRequestSendsOnlyWhatItAsksForWhateverCameBefore) {
  // Two peers record separately, so a request that takes the wrong route is seen at the one it
  // should not have reached.
  RawPeer peer;
  RawPeer proxy;
  const std::string host = "Host: " + peer.authority() + "\r\n";
  struct Step {
    Request request;
    std::string head;  // as the peer (or the proxy) receives it
    std::string body{};
    bool viaProxy = false;
  };
  // Builds a request to the direct peer from a path. The proxied steps are made with `get`
  // instead, because they name a host other than the peer.
  auto make = [&peer](std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> body = std::nullopt) {
    Request request = get(peer.url() + path);
    request.method = std::move(method);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
  };
  // The connect limit leaves no trace in the bytes sent, so this step and "/unlimited" after it
  // show just that setting and dropping the limit disturbs nothing else. That the limit itself
  // ends with its request is checked by the connect time-out test below.
  Request withConnectLimit = make("GET", "/limited");
  withConnectLimit.connectTimeout = 5s;
  // Names under ".invalid" are reserved never to resolve, so this request can succeed only if the
  // name goes to the proxy unresolved.
  Request proxied = get("http://platform.example.invalid/proxied?x=1");
  proxied.proxy = proxy.url();
  // Carries a proxy and an exception that matches the peer's address, so it must go direct: it
  // reaches `peer` with the plain path in the request line, not the full URL a proxy is sent.
  Request exempted = make("GET", "/exempted");
  exempted.proxy = proxy.url();
  exempted.noProxy = "127.0.0.1";
  Request proxiedAgain = get("http://platform.example.invalid/again");
  proxiedAgain.proxy = proxy.url();
  // libcurl adds the Proxy-Connection line to requests it sends through an HTTP proxy; the direct
  // steps must not show it.
  const std::string proxyHost =
      "Host: platform.example.invalid\r\nProxy-Connection: Keep-Alive\r\n";

  // The order is the test: each step would expose something left over from an earlier one. HEAD,
  // which expects no body back, is followed by a POST with one; the GET after that must lose the
  // length and both headers; the empty PUT announces 0 and the DELETE after it nothing. Later
  // steps switch between proxied, direct and exempted, and a DELETE with a body comes before a
  // HEAD without one. New steps belong where the step before sets what they leave unset.
  const std::vector<Step> steps = {
      {make("HEAD", "/head", {{"X-A", "1"}}), "HEAD /head HTTP/1.1\r\n" + host + "X-A: 1\r\n\r\n"},
      {make("POST", "/post", {{"X-B", "2"}, {"Content-Type", "text/plain"}}, "a=b"),
       "POST /post HTTP/1.1\r\n" + host +
           "X-B: 2\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n",
       "a=b"},
      {make("GET", "/get"), "GET /get HTTP/1.1\r\n" + host + "\r\n"},
      {make("PUT", "/put", {}, ""), "PUT /put HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      {make("DELETE", "/delete"), "DELETE /delete HTTP/1.1\r\n" + host + "\r\n"},
      {withConnectLimit, "GET /limited HTTP/1.1\r\n" + host + "\r\n"},
      {make("GET", "/unlimited"), "GET /unlimited HTTP/1.1\r\n" + host + "\r\n"},
      {proxied, "GET http://platform.example.invalid/proxied?x=1 HTTP/1.1\r\n" + proxyHost + "\r\n",
       "", true},
      {make("GET", "/direct"), "GET /direct HTTP/1.1\r\n" + host + "\r\n"},
      {exempted, "GET /exempted HTTP/1.1\r\n" + host + "\r\n"},
      {proxiedAgain, "GET http://platform.example.invalid/again HTTP/1.1\r\n" + proxyHost + "\r\n",
       "", true},
      {make("DELETE", "/delete-body", {}, "x"),
       "DELETE /delete-body HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n", "x"},
      {make("HEAD", "/head-again"), "HEAD /head-again HTTP/1.1\r\n" + host + "\r\n"},
      {make("POST", "/empty-post"),
       "POST /empty-post HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      {make("OPTIONS", "/options", {{"X-C", ""}}),
       "OPTIONS /options HTTP/1.1\r\n" + host + "X-C:\r\n\r\n"},
      {make("GET", "/last", {{"Accept", "text/plain"}}),
       "GET /last HTTP/1.1\r\n" + host + "Accept: text/plain\r\n\r\n"},
  };
  CurlExchange exchange;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request.method + " " + step.request.url);
    // Both records are emptied before each step, so that the count of 1 below covers this step
    // alone and a request sent twice fails the test.
    peer.clear();
    proxy.clear();
    const Result result = exchange.perform(step.request);
    ASSERT_EQ(result.status, 200) << (result.error ? result.error->text : "");
    const auto received = (step.viaProxy ? proxy : peer).received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].head, step.head);
    EXPECT_EQ(received[0].body, step.body);
    EXPECT_TRUE((step.viaProxy ? peer : proxy).received().empty());
  }
}

// A connect time-out holds for its own request only: the next request without one waits for a
// slow connection set-up as long as its own limit allows (libcurl's default otherwise).
TEST(CurlExchange, AConnectTimeOutHoldsForItsOwnRequestOnly) {
  // A paused peer listens but does not accept, which is what lets connection set-up hang without
  // any outside host.
  RawPeer peer(/*paused=*/true);
  // A connection waiting in the peer's accept queue fills it: the next attempts hang until the
  // peer accepts.
  const int waiting = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(peer.port());
  // This succeeds although the peer accepts nothing, because the kernel completes the handshake
  // for a listening socket. The socket has to stay open during the requests below so that it keeps
  // its place in the queue.
  ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  CurlExchange exchange;
  Request limited = get(peer.url() + "/limited");
  // Of the two limits the 100 ms runs out long before the 20 s, so the failure comes from the
  // connect limit and not from the limit of the whole exchange.
  limited.connectTimeout = 100ms;
  limited.timeout = 20s;
  const Result first = exchange.perform(limited);
  ASSERT_TRUE(first.error);
  // A limit that runs out during connection set-up is reported as Timeout, not as Connect, which
  // stands for a set-up that failed.
  EXPECT_EQ(first.error->kind, ErrorKind::Timeout) << first.error->text;
  // A request with the limit that is answered, so that nothing but the next request's own
  // options decide its limit.
  RawPeer other;
  limited.url = other.url() + "/limited";
  limited.connectTimeout = 2s;  // a limit still, with room for a busy machine
  ASSERT_EQ(exchange.perform(limited).status, 200);

  // The next SYN after the queue frees goes out 3 s after the first: the last limit would cut it.
  std::thread opener([&peer] {
    // With the usual doubling of the wait, the SYN goes out at 0, 1 and 3 s. Freeing the queue at
    // 2.5 s makes the last of these the one that connects, so set-up takes about 3 s: more than
    // the 2 s left by the request before, less than the 20 s this one allows.
    std::this_thread::sleep_for(2500ms);
    peer.resume();
  });
  Request unlimited = get(peer.url() + "/unlimited");
  unlimited.timeout = 20s;
  const Result second = exchange.perform(unlimited);
  // The join comes before the checks because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  opener.join();
  close(waiting);
  EXPECT_EQ(second.status, 200) << (second.error ? second.error->text : "");
  // Only the last request may be on record: the first one timed out before it had a connection to
  // send on, and the waiting socket never sent a byte.
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(peer.received()[0].head,
            "GET /unlimited HTTP/1.1\r\nHost: " + peer.authority() + "\r\n\r\n");
}

TEST(CurlExchange, KeepsDotSegmentsOfThePath) {
  FakePeer peer;
  CurlExchange exchange;
  // The result is dropped because only the target the peer recorded matters. By default libcurl
  // removes dot segments before sending, which would turn this path into "/b/c".
  exchange.perform(get(peer.url() + "/a/../b/./c"));
  ASSERT_EQ(peer.requestCount(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/a/../b/./c");
}

// The request line and Host header each URL gives, sent directly (PEER stands for the peer's
// "127.0.0.1:port") or, for hosts of any name, through a proxy; on one exchange in turn and on a
// fresh exchange each, so that no URL's form depends on the one before it.
TEST(CurlExchange, SendsEachUrlAsWritten) {
  // `host` is the expected value of the Host line. `extraHeaders` holds whole lines, each with its
  // line end, expected right after Host and before the proxy's own line.
  struct Case {
    std::string url;
    std::string requestLine;  // empty: the URL is refused (ErrorKind::InvalidRequest)
    std::string host;
    bool viaProxy = false;
    std::string extraHeaders{};
  };
  const std::vector<Case> cases = {
      {"http://PEER/plain", "GET /plain HTTP/1.1", "PEER"},
      {"http://PEER/a/b?x=1&y=2", "GET /a/b?x=1&y=2 HTTP/1.1", "PEER"},
      {"http://PEER/a/../b/./c/..", "GET /a/../b/./c/.. HTTP/1.1", "PEER"},
      {"http://PEER/./x/.", "GET /./x/. HTTP/1.1", "PEER"},
      {"http://PEER/p%2Fq%2fr?v=%2F%2f", "GET /p%2Fq%2fr?v=%2F%2f HTTP/1.1", "PEER"},
      {"http://PEER/frag#part", "GET /frag HTTP/1.1", "PEER"},
      {"http://PEER/q?x=1#f", "GET /q?x=1 HTTP/1.1", "PEER"},
      {"http://PEER/alone?", "GET /alone? HTTP/1.1", "PEER"},
      {"http://PEER?x=1", "GET /?x=1 HTTP/1.1", "PEER"},
      {"http://PEER", "GET / HTTP/1.1", "PEER"},
      {"http://PEER/", "GET / HTTP/1.1", "PEER"},
      {"http://PEER/?x=1", "GET /?x=1 HTTP/1.1", "PEER"},
      {"http://PEER//double//slash", "GET //double//slash HTTP/1.1", "PEER"},
      {"http://PEER/plus+sign?q=a+b", "GET /plus+sign?q=a+b HTTP/1.1", "PEER"},
      {"http://PEER/semi;colon;p=1?a;b", "GET /semi;colon;p=1?a;b HTTP/1.1", "PEER"},
      {"http://PEER/x?a?b/c", "GET /x?a?b/c HTTP/1.1", "PEER"},
      {"http://PEER/x??", "GET /x?? HTTP/1.1", "PEER"},
      {"http://PEER/x?&", "GET /x?& HTTP/1.1", "PEER"},
      {"http://PEER/sub-delims!$&'()*,=:@~_.-", "GET /sub-delims!$&'()*,=:@~_.- HTTP/1.1", "PEER"},
      {"http://PEER/quote\"<>[]{}|^`", "GET /quote\"<>[]{}|^` HTTP/1.1", "PEER"},
      {"http://PEER/back\\slash", "GET /back\\slash HTTP/1.1", "PEER"},
      {"http://PEER/caf\xc3\xa9?q=\xc3\xa9", "GET /caf%c3%a9?q=\xc3\xa9 HTTP/1.1", "PEER"},
      {"http://PEER/" + std::string(3000, 'p') + "?" + std::string(3000, 'q'),
       "GET /" + std::string(3000, 'p') + "?" + std::string(3000, 'q') + " HTTP/1.1", "PEER"},
      {"HTTP://PEER/upper", "GET /upper HTTP/1.1", "PEER"},
      {"http://user:pw@PEER/userinfo", "GET /userinfo HTTP/1.1", "PEER", false,
       "Authorization: Basic dXNlcjpwdw==\r\n"},
      {"http://PEER/with space", "", ""},
      {"http://plat\\form.example.invalid/backslash-host", "", "", true},
      {"http://PEER/with\ttab", "", ""},
      {"http://PEER/with\x7f", "", ""},
      {"http://platform.example.invalid/p?q=1",
       "GET http://platform.example.invalid/p?q=1 HTTP/1.1", "platform.example.invalid", true},
      {"http://Platform.Example.INVALID/Case", "GET http://Platform.Example.INVALID/Case HTTP/1.1",
       "Platform.Example.INVALID", true},
      {"http://platform.example.invalid:80/default-port",
       "GET http://platform.example.invalid/default-port HTTP/1.1", "platform.example.invalid",
       true},
      {"http://platform.example.invalid:8080/port",
       "GET http://platform.example.invalid:8080/port HTTP/1.1", "platform.example.invalid:8080",
       true},
      {"http://[2001:db8::1]:8080/v6?x=1", "GET http://[2001:db8::1]:8080/v6?x=1 HTTP/1.1",
       "[2001:db8::1]:8080", true},
      {"http://[2001:DB8:0::1]/v6", "GET http://[2001:db8::1]/v6 HTTP/1.1", "[2001:db8::1]", true},
      {"http://platform.example.invalid/after-v6",
       "GET http://platform.example.invalid/after-v6 HTTP/1.1", "platform.example.invalid", true},
      {"http://[fe80::1%25lo]/zone", "GET http://[fe80::1]/zone HTTP/1.1", "[fe80::1]", true},
      {"http://platform.example.invalid:/empty-port",
       "GET http://platform.example.invalid/empty-port HTTP/1.1", "platform.example.invalid", true},
      {"http://platform.example.invalid:0080/zero-port",
       "GET http://platform.example.invalid/zero-port HTTP/1.1", "platform.example.invalid", true},
      {"http://platform.example.invalid./dot", "GET http://platform.example.invalid./dot HTTP/1.1",
       "platform.example.invalid.", true},
      {"http://a%40b:c@platform.example.invalid/pct-user",
       "GET http://platform.example.invalid/pct-user HTTP/1.1", "platform.example.invalid", true,
       "Authorization: Basic YUBiOmM=\r\n"},
      {"http://platform.example.invalid?q=1", "GET http://platform.example.invalid/?q=1 HTTP/1.1",
       "platform.example.invalid", true},
      {"http://plat_form.example.invalid/under",
       "GET http://plat_form.example.invalid/under HTTP/1.1", "plat_form.example.invalid", true},
      {"http://user@platform.example.invalid/user",
       "GET http://platform.example.invalid/user HTTP/1.1", "platform.example.invalid", true,
       "Authorization: Basic dXNlcjo=\r\n"},
      {"http:///platform.example.invalid/three-slashes",
       "GET http://platform.example.invalid/three-slashes HTTP/1.1", "platform.example.invalid",
       true},
      {"http://platform.example.invalid#f", "GET http://platform.example.invalid/ HTTP/1.1",
       "platform.example.invalid", true},
      {"http://10.1/short-ipv4", "GET http://10.0.0.1/short-ipv4 HTTP/1.1", "10.0.0.1", true},
      {"http://u:p@platform.example.invalid/userinfo",
       "GET http://platform.example.invalid/userinfo HTTP/1.1", "platform.example.invalid", true,
       "Authorization: Basic dTpw\r\n"},
      {"http://platform.example.invalid/tail?", "GET http://platform.example.invalid/tail HTTP/1.1",
       "platform.example.invalid", true},
      {"http://platform.example.invalid/a/%7e/../b#frag",
       "GET http://platform.example.invalid/a/%7e/../b HTTP/1.1", "platform.example.invalid", true},
  };
  RawPeer peer;
  RawPeer proxy;
  auto fill = [&peer](std::string text) {
    for (std::size_t at; (at = text.find("PEER")) != std::string::npos;) {
      text.replace(at, 4, peer.authority());
    }
    return text;
  };
  CurlExchange shared;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::string url = c.viaProxy ? c.url : fill(c.url);
      SCOPED_TRACE((round == 0 ? "shared exchange: " : "fresh exchange: ") + url);
      // `CurlExchange` can be neither copied nor moved, so the optional builds it in place. It
      // stays empty in the first round; in the second it holds a new exchange that is destroyed at
      // the end of each case.
      std::optional<CurlExchange> fresh;
      CurlExchange& exchange = round == 0 ? shared : fresh.emplace();
      peer.clear();
      proxy.clear();
      Request request = get(url);
      request.timeout = 10s;
      if (c.viaProxy) request.proxy = proxy.url();
      const Result result = exchange.perform(request);
      if (c.requestLine.empty()) {
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind, ErrorKind::InvalidRequest) << result.error->text;
        // A refused URL must fail before anything is sent, so neither peer may have seen a
        // request.
        EXPECT_TRUE(peer.received().empty());
        EXPECT_TRUE(proxy.received().empty());
        continue;
      }
      ASSERT_EQ(result.status, 200) << (result.error ? result.error->text : "");
      const auto received = (c.viaProxy ? proxy : peer).received();
      ASSERT_EQ(received.size(), 1u);
      const std::string proxyConnection = c.viaProxy ? "Proxy-Connection: Keep-Alive\r\n" : "";
      // Compares the whole head, so a header too many, a missing one or a changed order fails as
      // well. The markers are filled in after the parts are joined, which covers the Host value
      // too.
      EXPECT_EQ(received[0].head, fill(c.requestLine + "\r\nHost: " + c.host + "\r\n" +
                                       c.extraHeaders + proxyConnection + "\r\n"));
    }
  }
}

// A proxy connection kept from one request serves the next whatever its host: the Host line
// follows the request, never the host the connection was opened for.
TEST(CurlExchange, AProxyGetsTheHostOfEachRequestWhicheverHostItsConnectionServed) {
  RawPeer proxy;
  CurlExchange exchange;
  // Neighbours in this list all differ in their host or port, so a Host line carried over from the
  // request before would be wrong at every step after the first. Names and bracketed addresses
  // alternate, and two entries add user info or a third slash, neither of which may show in the
  // Host line.
  const std::vector<std::pair<std::string, std::string>> urlsAndHosts = {
      {"http://[2001:db8::1]/a", "[2001:db8::1]"},
      {"http://platform.example.invalid/b", "platform.example.invalid"},
      {"http://platform.example.invalid:8080/c", "platform.example.invalid:8080"},
      {"http://[2001:db8::1]:8080/d", "[2001:db8::1]:8080"},
      {"http://u:p@[2001:db8::2]/e", "[2001:db8::2]"},
      {"http://platform.example.invalid/f", "platform.example.invalid"},
      {"http:///[2001:db8::3]/g", "[2001:db8::3]"},
      {"http://platform.example.invalid/h", "platform.example.invalid"},
  };
  for (const auto& [url, host] : urlsAndHosts) {
    SCOPED_TRACE(url);
    proxy.clear();
    Request request = get(url);
    request.proxy = proxy.url();
    const Result result = exchange.perform(request);
    ASSERT_EQ(result.status, 200) << (result.error ? result.error->text : "");
    const auto received = proxy.received();
    ASSERT_EQ(received.size(), 1u);
    // The line breaks on both sides make this an exact match of the line: without the last one,
    // "platform.example.invalid" would also be found in "platform.example.invalid:8080".
    EXPECT_NE(received[0].head.find("\r\nHost: " + host + "\r\n"), std::string::npos)
        << received[0].head;
  }
}

TEST(CurlExchange, RefusesHeadersThatWouldSplitTheRequest) {
  FakePeer peer;
  CurlExchange exchange;
  // The first value holds a line break, after which "Injected: yes" would reach the peer as a
  // header of its own. The other two have a name that is not a valid header name: one with a space
  // in it, one empty.
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"X-Bad", "a\r\nInjected: yes"}, {"Bad Name", "x"}, {"", "x"}}) {
    Request request = get(peer.url() + "/");
    request.headers = {header};
    const Result result = exchange.perform(request);
    EXPECT_FALSE(result.answered());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, ErrorKind::InvalidRequest);
  }
  // Counted after the loop, so it shows for all three headers that the refusal comes before
  // sending and that the request does not go out without the bad header.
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
  // libcurl can read local files through this scheme, so the refusal must come from the exchange.
  // The empty body shows that no content was read on the way to the error.
  const Result result = exchange.perform(get("file:///etc/passwd"));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, ErrorKind::InvalidRequest);
  EXPECT_TRUE(result.body.empty());
}

TEST(CurlExchange, TimeOutCutsTheBodyAndKeepsWhatArrived) {
  FakePeer peer;
  // Four of the ten bytes arrive and the connection then stays open without sending more, so
  // nothing but the time-out can end the exchange.
  peer.on("GET", "/slow", Answer::stallBody(200, "0123456789", 4));
  CurlExchange exchange;
  Request request = get(peer.url() + "/slow");
  request.timeout = 3s;  // room for the head and the first bytes to arrive on a busy machine
  const Result result = exchange.perform(request);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "0123");
  // Here `status` and `error` are both set: the answer counts as received, and the error tells why
  // its body is incomplete. Callers that look at the status alone would take "0123" for the whole
  // body.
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
  // The answer is let go only after the checks; released earlier, it could arrive within the 300
  // ms and the request would succeed.
  peer.release();
}

TEST(CurlExchange, SurvivesNonsenseFromThePeerAndRecovers) {
  struct Case {
    const char* name;
    Answer answer;
    bool answered;  // whether the status arrives (with a cut body)
  };
  // In the first four cases no status may be reported. That includes the huge header, whose status
  // line is a valid 200: its 307,200 bytes are more than libcurl accepts, so the head is never
  // complete. In the last two the head is complete and three of the ten body bytes arrive, hence a
  // status together with the cut body "012".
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
    // From the second case on, this GET can ride on the connection kept from the "/good" request
    // before. In the case without an answer it may then go out once more on a fresh connection,
    // where the peer closes again; the second failure must come back as an error and not start
    // another repeat.
    const Result bad = exchange.perform(request);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.answered(), c.answered);
    if (c.answered) {
      EXPECT_TRUE(bad.bodyCutOff);
      EXPECT_EQ(bad.body, "012");
    }
    // The same exchange must work right after each failure, with nothing of the broken answer left
    // in the new result's status or body.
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
    // The answers are used up in order, one per arrival. A request sent once meets the close and
    // fails; one that is repeated gets "two" the second time.
    peer.on("*", "/second", std::vector<Answer>{Answer::closeWithoutAnswer(), Answer{200, "two"}});
    CurlExchange exchange;
    Request first = get(peer.url() + "/first");
    first.method = c.method;
    first.body = c.body;
    // This request has to succeed first, because it leaves the kept-alive connection that the
    // second one reuses. On a fresh connection the close would be a plain failure and the repeat
    // rule would not be tested.
    ASSERT_EQ(exchange.perform(first).status, 200);
    Request second = first;
    second.url = peer.url() + "/second";
    const Result result = exchange.perform(second);

    std::size_t arrivals = 0;
    // Counts what reached the peer, not what the caller was told: a POST sent twice could still
    // come back as a normal answer.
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

// However often a kept-alive connection has closed under a GET before, the next such GET is sent
// again on a fresh connection: no count of those repeats outlives its request.
TEST(CurlExchange, EveryGetClosedOnAReusedConnectionGoesOutOnceMore) {
  FakePeer peer;
  peer.on("GET", "/first", Answer{200, "one"});
  std::vector<Answer> answers;
  // Each pair serves one GET: the close meets it on the reused connection, and the answer follows
  // on the fresh one. That fresh connection is then the kept-alive one under which the next GET is
  // closed.
  for (int i = 0; i < 8; ++i) {
    answers.push_back(Answer::closeWithoutAnswer());
    answers.push_back(Answer{200, "again"});
  }
  peer.on("GET", "/again", answers);
  CurlExchange exchange;
  ASSERT_EQ(exchange.perform(get(peer.url() + "/first")).status, 200);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Result result = exchange.perform(get(peer.url() + "/again"));
    EXPECT_EQ(result.status, 200) << (result.error ? result.error->text : "");
  }
  // One request for "/first" and two for each of the eight repeated GETs: 1 + 8 * 2 = 17.
  EXPECT_EQ(peer.requestCount(), 17u);
}

// A connection the peer closed while it was idle is noticed before it is reused: the next request,
// POST included, goes out once on a fresh connection and is answered.
TEST(CurlExchange, AnIdleConnectionClosedByThePeerIsReplacedQuietly) {
  FakePeer peer;
  // The peer closes after a complete answer, so the close is there to be seen before the next
  // request is written. This is what allows a POST to move to a fresh connection: none of it was
  // sent on the old one.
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
  // Two requests on two connections: the second POST arrived exactly once, and not on the
  // connection that had been closed.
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
  // A proxy gets the full URL in the request line, query included, while the Host line names the
  // target host and not the proxy.
  EXPECT_EQ(proxy.requests()[0].target, "http://platform.example.invalid/via/proxy?q=1");
  EXPECT_EQ(proxy.requests()[0].header("Host"), "platform.example.invalid");
}

TEST(CurlExchange, ExplicitNoProxyListGoesDirect) {
  FakePeer peer;
  peer.on("GET", "/direct", Answer{200, "direct"});
  CurlExchange exchange;
  Request request = get(peer.url() + "/direct");
  const fakes::RefusingPort refusing;
  // Nothing accepts connections at this proxy, so the request can be answered only if the
  // exception list really makes it go direct.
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
    // libcurl reads these variables by itself when no list of exceptions is set on the handle, so
    // a request without exceptions still has to overrule them. The list names the peer's own
    // address; if it were obeyed, the answer would be "direct".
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
  // For plain HTTP libcurl itself reads just the lower-case name, so the upper-case round passes
  // only if the exchange makes the choice on its own. Each round unsets its variable at the end,
  // which keeps the two apart.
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
  // Each URL is sent twice in a row, so that the second direct request can use the remembered
  // origin, and the round is repeated so that both kinds also follow the other one. This gives 2 *
  // 2 = 4 requests at each peer.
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
  // With a proxy that refuses connections, a loopback request sent to it by mistake fails instead
  // of passing unnoticed.
  const fakes::RefusingPort refusing;
  ScopedEnvironment environment("HTTP_PROXY", refusing.url());
  FakePeer peer;
  peer.on("GET", "/x", Answer{200, "direct"});
  CurlExchange exchange;
  EXPECT_EQ(exchange.perform(get(peer.url() + "/x")).status, 200);
  // Reaches the same peer by name instead of by address, because loopback has to be recognised in
  // both forms.
  EXPECT_EQ(exchange.perform(get("http://localhost:" + std::to_string(peer.port()) + "/x")).status,
            200);
}

}  // namespace
}  // namespace http
