/*
 * Exercises FakePeer over real loopback connections with the libcurl-based exchange, so both ends
 * of the HTTP traffic are covered. Most tests script routes, send requests one after another
 * through send(), and compare the results with the peer's own record. An exchange keeps its
 * connection between calls, which the connection counts rely on. The last test uses threads of its
 * own, because its callers stay blocked until the peer stops.
 */
#include "tests/fakes/fake_peer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/http/curl_exchange.h"

namespace fakes {
namespace {

using namespace std::chrono_literals;

// The ten-second limit turns a peer that hangs into a failed test instead of a stuck run. Callers
// whose answer is held back build their request themselves.
http::Result send(http::CurlExchange& exchange, const std::string& method, const std::string& url,
                  std::optional<std::string> body = std::nullopt,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.timeout = 10s;
  return exchange.perform(request);
}

TEST(FakePeer, AnswersByRouteWithTheLastMatchWinning) {
  FakePeer peer;
  peer.onPrefix("*", "/api/", Answer{200, "any api"});
  peer.on("GET", "/api/item", Answer{201, "exact"});
  peer.on("POST", "/api/item", Answer{202, "post"});
  http::CurlExchange exchange;
  // The query plays no part in matching, so "?x=1" still reaches the exact route.
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/api/item?x=1").body, "exact");
  EXPECT_EQ(send(exchange, "POST", peer.url() + "/api/item", "b").status, 202);
  // The exact routes name GET and POST, so DELETE falls back to the older prefix route.
  EXPECT_EQ(send(exchange, "DELETE", peer.url() + "/api/item").body, "any api");
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/api/other/deeper").body, "any api");
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/elsewhere").status, 404);
  peer.setDefault(Answer{418, "teapot"});
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/elsewhere").body, "teapot");
  // Adding the same route again overrides the earlier one, because the search starts at the
  // newest.
  peer.on("GET", "/api/item", Answer{200, "replaced"});
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/api/item").body, "replaced");
}

TEST(FakePeer, PlaysSequencesAndRepeatsTheLast) {
  FakePeer peer;
  peer.on("GET", "/login", std::vector<Answer>{{401, "no"}, {200, "yes"}});
  http::CurlExchange exchange;
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/login").status, 401);
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/login").status, 200);
  // The third request is past the end of the list of two and gets its last answer again.
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/login").status, 200);
}

TEST(FakePeer, RecordsRequestsAndHandsThemToHandlers) {
  FakePeer peer;
  peer.on("PUT", "/echo", [](const RecordedRequest& request) {
    return Answer{.status = 207,
                  .body = request.body + "|" + request.query + "|" + request.header("x-token"),
                  .headers = {{"X-Seen", request.method}},
                  .reason = "Seen It"};
  });
  http::CurlExchange exchange;
  const http::Result result =
      send(exchange, "PUT", peer.url() + "/echo?a=1&b=2", "payload", {{"X-Token", "t1"}});
  EXPECT_EQ(result.status, 207);
  EXPECT_EQ(result.reason, "Seen It");
  // Body, query and header joined by the handler: "payload", "a=1&b=2" and "t1". The lookup of
  // "x-token" finds "X-Token" because case is ignored.
  EXPECT_EQ(result.body, "payload|a=1&b=2|t1");
  EXPECT_EQ(result.headers.first("X-Seen"), "PUT");

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/echo?a=1&b=2");
  EXPECT_EQ(requests[0].path, "/echo");
  EXPECT_EQ(requests[0].headerValues("X-TOKEN"), std::vector<std::string>{"t1"});
  EXPECT_EQ(requests[0].connection, 1u);
}

TEST(FakePeer, CountsConnectionsAndHonoursClose) {
  FakePeer peer;
  peer.on("GET", "/keep", Answer{200, "k"});
  Answer closing{200, "c"};
  closing.closeAfter = true;
  peer.on("GET", "/close", closing);
  http::CurlExchange first;
  http::CurlExchange second;
  send(first, "GET", peer.url() + "/keep");
  send(first, "GET", peer.url() + "/keep");
  send(second, "GET", peer.url() + "/keep");
  // The first exchange used connection 1 twice and the second opened connection 2.
  EXPECT_EQ(peer.connectionCount(), 2u);
  send(first, "GET", peer.url() + "/close");
  send(first, "GET", peer.url() + "/keep");
  // "/close" still travels on connection 1, which then ends, so the next request of the same
  // exchange needs connection 3.
  EXPECT_EQ(peer.connectionCount(), 3u);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[0].connection, requests[2].connection);
  EXPECT_NE(requests[3].connection, requests[4].connection);
}

TEST(FakePeer, AnswersExpectContinueAndLargeBodies) {
  FakePeer peer;
  peer.on("POST", "/upload", [](const RecordedRequest& request) {
    return Answer{200, std::to_string(request.body.size())};
  });
  http::CurlExchange exchange;
  const std::string big(3 * 1024 * 1024, 'b');  // above Beast's default body limit
  const http::Result result =
      send(exchange, "POST", peer.url() + "/upload", big, {{"Expect", "100-continue"}});
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, std::to_string(big.size()));
}

TEST(FakePeer, DelaysThenAnswers) {
  FakePeer peer;
  Answer late{200, "late"};
  late.delay = 20ms;
  peer.on("GET", "/late", late);
  http::CurlExchange exchange;
  EXPECT_EQ(send(exchange, "GET", peer.url() + "/late").body, "late");
}

TEST(FakePeer, WaitForRequestsReportsADeadlinePassed) {
  FakePeer peer;
  // Nothing has been sent yet, so the full 20 ms pass.
  EXPECT_FALSE(peer.waitForRequests(1, 20ms));
  http::CurlExchange exchange;
  send(exchange, "GET", peer.url() + "/x");
  // Returns at once, since the request was recorded before its answer was written.
  EXPECT_TRUE(peer.waitForRequests(1));
}

TEST(FakePeer, StopsWithHeldAnswersStalledBodiesAndIdleConnections) {
  auto peer = std::make_unique<FakePeer>();
  Answer held{200, "held"};
  held.waitForRelease = true;
  peer->on("GET", "/held", held);
  peer->on("GET", "/stall", Answer::stallBody(200, "0123456789", 2));
  peer->on("GET", "/idle", Answer{200, "idle"});
  const std::string url = peer->url();

  http::CurlExchange idle;
  EXPECT_EQ(send(idle, "GET", url + "/idle").status, 200);  // stays open, kept alive
  // Each caller thread writes its own element and the test reads them after joining, so no lock is
  // needed.
  std::vector<http::Result> results(2);
  std::thread heldCaller([&] {
    http::CurlExchange exchange;
    http::Request request;
    request.url = url + "/held";
    results[0] = exchange.perform(request);  // no time-out: only the stop ends it
  });
  std::thread stalledCaller([&] {
    http::CurlExchange exchange;
    http::Request request;
    request.url = url + "/stall";
    results[1] = exchange.perform(request);
  });
  // The three are idle, held and stall. Waiting for them ensures that both blocked calls have
  // reached the peer before it stops.
  ASSERT_TRUE(peer->waitForRequests(3));
  peer->stop();
  heldCaller.join();
  stalledCaller.join();
  // A hold ended by the stop closes the connection without writing a status line.
  EXPECT_FALSE(results[0].answered());
  // The stop may come before or after the stalled answer's first bytes went out.
  EXPECT_TRUE(results[1].error);
  if (results[1].answered()) {
    EXPECT_TRUE(results[1].bodyCutOff);
  }
  EXPECT_EQ(peer->requestCount(), 3u);  // still readable after the stop
  peer.reset();
  // The kept-alive connection was shut down and nothing listens on the port any more, so neither
  // reuse nor a new connection gets an answer.
  EXPECT_FALSE(send(idle, "GET", url + "/idle").answered());
}

}  // namespace
}  // namespace fakes
