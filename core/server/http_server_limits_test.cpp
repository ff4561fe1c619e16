// The limits that keep one client from holding the server: body size, slow and idle clients, the
// connection cap, and the orderly stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/server/http_server.h"
#include "core/server/test_client.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Waits, for at most ten seconds, until `condition` holds.
template <class Condition>
bool eventually(Condition condition) {
  // The steady clock is not moved by changes to the system time. The condition is tested before
  // the deadline on each turn, so one that already holds returns without a sleep, and one that
  // comes true during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds one server per test on a free loopback port. server_ is declared after handled_, so it is
// destroyed first, while the counter its handler increments still exists.
class HttpServerLimits : public ::testing::Test {
 protected:
  // A test that passes no handler gets one that counts its calls and answers with the size of the
  // body it was given.
  void startWith(ServerOptions options, Handler handler = nullptr) {
    if (!handler) {
      handler = [this](Request& request, const ConnectionInfo&) {
        // Handlers run on the connection threads while the test reads the counter from its own,
        // hence the atomic.
        ++handled_;
        Response response;
        response.body = std::to_string(request.body.size());
        return response;
      };
    }
    // Port 0 lets the system pick a free port. The listener is open once listen() returns, so
    // port() is known before start() runs the accept loop.
    server_ = HttpServer::listen("127.0.0.1:0", std::move(handler), std::move(options));
    server_->start();
  }
  std::uint16_t port() const { return server_->port(); }
  // `head` holds whole field lines, each with its own line end; the blank line that ends the head
  // is added here. Without a body, the request stops right after its head.
  std::string post(std::string_view head, std::string_view body = "") {
    return "POST /x HTTP/1.1\r\nHost: x\r\n" + std::string(head) + "\r\n" + std::string(body);
  }

  std::atomic<int> handled_{0};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerLimits, ABodyAboveTheLimitIsRefusedBeforeItIsRead) {
  ServerOptions options;
  options.bodyLimit = 1000;
  startWith(options);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Chunk sizes are hexadecimal: 3e8 is 1000, just at the limit, while 1f4 and 1f5 are 500 and
  // 501, together 1001. That last case sends no data for its second chunk, so the announced size
  // alone must bring the refusal.
  const Case cases[] = {
      {"declared length at the limit", post("Content-Length: 1000\r\n", std::string(1000, 'a')),
       200},
      // Only the head is sent: the answer comes without the body.
      {"declared length above it", post("Content-Length: 1099511627776\r\n"), 413},
      {"declared with 100-continue", post("Content-Length: 1001\r\nExpect: 100-continue\r\n"), 413},
      {"chunks within it",
       post("Transfer-Encoding: chunked\r\n", "3e8\r\n" + std::string(1000, 'b') + "\r\n0\r\n\r\n"),
       200},
      // The second chunk passes the limit; the rest never comes.
      {"chunks passing it",
       post("Transfer-Encoding: chunked\r\n", "1f4\r\n" + std::string(500, 'c') + "\r\n1f5\r\n"),
       413},
  };
  int expectedHandled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    connection.send(c.request);
    const auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(response->body, "Request Entity Too Large\n");
      // The refused body was not read, so the server cannot tell where a next request would begin
      // and has to close.
      EXPECT_TRUE(connection.waitForClose());
    } else {
      EXPECT_EQ(response->body, "1000");
      ++expectedHandled;
    }
  }
  // Only the two accepted requests may have reached the handler; a refusal is answered without
  // calling it.
  EXPECT_EQ(handled_, expectedHandled);
}

TEST_F(HttpServerLimits, TheRefusalAnswerCanBeChosen) {
  ServerOptions options;
  options.bodyLimit = 10;
  // The callback is handed the status and must put it into the response itself, since a Response
  // it leaves untouched would not say 413.
  options.refusal = [](int status) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", "application/json");
    response.body = "{\"message\":\"too large\"}";
    return response;
  };
  startWith(options);
  RawConnection connection(port());
  // One byte above the limit of 10, and none of the body is sent.
  connection.send(post("Content-Length: 11\r\n"));
  const auto response = connection.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response->body, "{\"message\":\"too large\"}");
}

// Each case is a client that stops partway; the server closes the connection and frees its thread.
TEST_F(HttpServerLimits, SlowAndIdleClientsAreClosed) {
  // Each case below meets a different limit: a silent client the idle time-out, half a head the
  // head's deadline, and the two partial bodies the pause allowed between reads.
  ServerOptions options;
  options.headerTimeout = 300ms;
  options.bodyTimeout = 300ms;
  options.idleTimeout = 300ms;
  startWith(options);
  struct Case {
    const char* name;
    std::string sent;
  };
  // The chunk size "a" announces 10 bytes, of which three arrive, so the server is left waiting
  // inside a chunk.
  const Case cases[] = {
      {"sends nothing", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "},
      {"half a body", post("Content-Length: 10\r\n", "12345")},
      {"half a chunked body", post("Transfer-Encoding: chunked\r\n", "a\r\n123")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    if (!c.sent.empty()) connection.send(c.sent);
    EXPECT_TRUE(connection.waitForClose());
    // The client may see the close a moment before the server has finished its own count, so the
    // count is polled.
    EXPECT_TRUE(eventually([&] { return server_->openConnections() == 0; }));
  }
  // A kept-alive connection is closed once it has been idle for the time-out.
  RawConnection connection(port());
  connection.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(connection.readResponse());
  EXPECT_TRUE(connection.waitForClose());
  // The one call comes from the complete request just above; none of the four partial ones got to
  // the handler.
  EXPECT_EQ(handled_, 1);
}

// A head that trickles in byte by byte is cut at its deadline, however steady the trickle.
TEST_F(HttpServerLimits, AHeadMustArriveWithinItsTimeOut) {
  ServerOptions options;
  options.headerTimeout = 500ms;
  startWith(options);
  RawConnection connection(port());
  // The head is 33 + 200 = 233 bytes and has no closing blank line. At 20 ms a byte it would take
  // over 4.6 seconds, far past the 500 ms deadline, while no single pause comes near it.
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
  bool closed = false;
  for (const char c : head) {
    if (!connection.send(std::string(1, c))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
    if (server_->openConnections() == 0) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(handled_, 0);
}

// An answer the handler is still working on is not cut by the idle time-out.
TEST_F(HttpServerLimits, TheIdleTimeOutNeverCutsARequestInProgress) {
  ServerOptions options;
  // The handler sleeps three times as long as this, so an idle clock left running during a request
  // would cut the answer.
  options.idleTimeout = 500ms;
  startWith(options, [](Request&, const ConnectionInfo&) {
    std::this_thread::sleep_for(1500ms);
    Response response;
    response.body = "late";
    return response;
  });
  RawConnection connection(port());
  connection.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto response = connection.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "late");
}

// A client that never reads a large answer cannot hold its thread.
TEST_F(HttpServerLimits, AWriteThatStallsEndsTheConnection) {
  ServerOptions options;
  options.sendTimeout = 300ms;
  startWith(options, [](Request&, const ConnectionInfo&) {
    Response response;
    // Far more than socket buffers normally hold, so the server's write blocks once they fill and
    // the send time-out has to end it.
    response.body = std::string(64 * 1024 * 1024, 'z');
    return response;
  });
  RawConnection connection(port());
  connection.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The count is also zero before the connection is accepted. Without waiting for one first, the
  // next check could pass before anything had happened.
  EXPECT_TRUE(eventually([&] { return server_->openConnections() == 1; }));
  EXPECT_TRUE(eventually([&] { return server_->openConnections() == 0; }));
}

TEST_F(HttpServerLimits, AConnectionAboveTheCapIsAnswered503AtOnce) {
  // Guards `reports`, which the server's callback fills while the test reads it.
  std::mutex mutex;
  std::vector<std::size_t> reports;
  ServerOptions options;
  options.maxConnections = 2;
  options.reportRefused = [&](std::size_t count, std::size_t cap) {
    std::lock_guard lock(mutex);
    reports.push_back(count);
    EXPECT_EQ(cap, 2u);
  };
  startWith(options);
  EXPECT_EQ(server_->connectionCap(), 2u);
  // Held by pointer so that it can be closed in the middle of the test to free its slot.
  auto first = std::make_unique<RawConnection>(port());
  RawConnection second(port());
  // A client's connect can complete before the server has counted it; the refusals are tried only
  // once both slots are taken.
  ASSERT_TRUE(eventually([&] { return server_->openConnections() == 2; }));
  for (int i = 0; i < 3; ++i) {
    RawConnection refused(port());
    refused.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto response = refused.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->body, "Service Unavailable\n");
    EXPECT_EQ(response->headers.get("Connection"), "close");
    EXPECT_TRUE(refused.waitForClose());
  }
  // Under the cap again, a new connection is served.
  first.reset();
  // The slot is free only when the server has noticed the close, so a third connection made
  // earlier could still be refused.
  ASSERT_TRUE(eventually([&] { return server_->openConnections() == 1; }));
  RawConnection third(port());
  third.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto response = third.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The three refusals are reported, in one record or a few, never one per connection beyond
  // one a second.
  ASSERT_TRUE(eventually([&] {
    // The counts are summed because their split depends on timing: 3 at once, or 1 and then 2 a
    // second later, both give 3.
    std::lock_guard lock(mutex);
    std::size_t total = 0;
    for (const std::size_t count : reports) total += count;
    return total == 3;
  }));
}

TEST_F(HttpServerLimits, ADerivedCapLeavesRoomForTheRest) {
  startWith({});
  // The derived value depends on the limits of the machine, so only a lower bound can be checked;
  // 1 is also what cap_ holds before it is worked out.
  EXPECT_GT(server_->connectionCap(), 1u);
}

TEST_F(HttpServerLimits, AnOrderlyStopFinishesRequestsInProgressAndClosesIdleConnections) {
  // `entered` tells the test that the slow request is inside its handler, and `proceed` lets it
  // finish. A promise can be set once, so only one request may ask for /slow.
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> proceeding = proceed.get_future().share();
  startWith({}, [&](Request& request, const ConnectionInfo&) {
    if (request.target == "/slow") {
      entered.set_value();
      proceeding.wait();
    }
    Response response;
    response.body = "done";
    return response;
  });
  RawConnection idle(port());
  idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the answer leaves this connection kept alive with nothing in progress.
  ASSERT_TRUE(idle.readResponse());
  RawConnection busy(port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait the stop could come before the slow request was being handled, and nothing
  // would be in progress.
  entered.get_future().wait();

  // drain() blocks until the slow request ends, so it needs a thread of its own. No requestStop()
  // comes first: the stop has to begin with drain() itself.
  auto drained = std::async(std::launch::async, [&] { return server_->drain(10s); });
  // The slow handler is still held here, so the idle connection must close without waiting for it.
  EXPECT_TRUE(idle.waitForClose());
  proceed.set_value();
  const auto response = busy.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(response->headers.get("Connection"), "close");
  EXPECT_TRUE(busy.waitForClose());
  // Zero means that no connection had to be cut: both ended by themselves within the ten seconds.
  EXPECT_EQ(drained.get(), 0u);
  EXPECT_THROW(RawConnection(port(), 1), std::runtime_error);  // no longer listening
}

TEST_F(HttpServerLimits, AnOrderlyStopCutsWhatOutlastsItsBound) {
  ServerOptions options;
  // Much longer than the 200 ms of grace below, so it is drain() and not the head's deadline that
  // ends the connection.
  options.headerTimeout = 60s;
  startWith(options);
  RawConnection slow(port());
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");  // a head still in progress
  ASSERT_TRUE(eventually([&] { return server_->openConnections() == 1; }));
  EXPECT_EQ(server_->drain(200ms), 1u);
  EXPECT_TRUE(slow.waitForClose());
}

}  // namespace
}  // namespace server
