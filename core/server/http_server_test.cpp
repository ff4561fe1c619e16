/*
 * Runs a real server on a loopback port and checks what a client gets back for the bytes it sends,
 * from parsing and framing to errors, concurrency and stopping. Each test gives the fixture a
 * handler, which opens and starts the server, then talks to it through raw connections and
 * compares the answers. One shared handler reflects the request, to show what was parsed; another
 * picks a prepared response by path, to show what is written. Where a fault must not spread, a
 * further request on the same or a new connection shows that the server carried on.
 */
#include "core/server/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/server/test_client.h"

namespace server {
namespace {

using testing::RawConnection;
using testing::RawResponse;

// Answers with the request's method, target and body, so tests see what the server parsed.
Response echo(Request& request, const ConnectionInfo& info) {
  Response response;
  response.headers.set("Content-Type", "text/plain");
  response.headers.set("X-Remote", info.remoteIp + ":" + std::to_string(info.remotePort));
  response.headers.set("X-Chunked", request.chunked ? "yes" : "no");
  // The length is optional, and "none" keeps a request without one, such as a chunked request,
  // apart from one that declares 0.
  response.headers.set("X-Length", request.contentLength ? std::to_string(*request.contentLength)
                                                         : std::string("none"));
  // The blank before the body is written even when the body is empty, so a plain GET of /1 is
  // echoed as "GET /1 " with a blank at the end.
  response.body = request.method + " " + request.target + " " + request.body;
  return response;
}

// Owns the server of one test; startWith() must come before port() or any connection, as server_
// is null until then.
class HttpServerTest : public ::testing::Test {
 protected:
  void startWith(Handler handler, ServerOptions options = {}) {
    // Port 0 asks the system for a free port, so tests running side by side do not collide. The
    // listener is bound when listen() returns, and a client may connect as soon as start() has
    // been called.
    server_ = HttpServer::listen("127.0.0.1:0", std::move(handler), options);
    server_->start();
  }
  std::uint16_t port() const { return server_->port(); }

  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ReportsTheBoundAddress) {
  startWith(echo);
  // The server was asked for port 0, so any other number shows that the port really bound was read
  // back.
  EXPECT_NE(port(), 0);
  EXPECT_EQ(server_->address(), "127.0.0.1:" + std::to_string(port()));
}

TEST_F(HttpServerTest, AddressInUseIsAListenError) {
  startWith(echo);
  try {
    // The first server still holds this port. The error must come out of listen() itself, before
    // any serving starts; the line after it is reached only if no exception was thrown.
    HttpServer::listen("127.0.0.1:" + std::to_string(port()), echo);
    ADD_FAILURE() << "second listener opened";
  } catch (const ListenError& e) {
    // The whole text is compared: the address as it was asked for, the step that failed and the
    // system's own reason.
    EXPECT_EQ(std::string(e.what()),
              "listen tcp 127.0.0.1:" + std::to_string(port()) + ": bind: Address already in use");
  }
}

TEST_F(HttpServerTest, SequentialRequestsReuseTheConnection) {
  startWith(echo);
  RawConnection connection(port());
  for (int i = 0; i < 3; ++i) {
    // The number in the query differs on each turn, so an answer repeated from an earlier request
    // would not match.
    connection.send("POST /item?n=" + std::to_string(i) +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "POST /item?n=" + std::to_string(i) + " abc");
    // The client's port is the same for all three requests, which ties each answer to this one
    // connection.
    EXPECT_EQ(response->headers.get("X-Remote"),
              "127.0.0.1:" + std::to_string(connection.localPort()));
    EXPECT_EQ(response->headers.get("X-Length"), "3");
    // HTTP/1.1 keeps connections open by default, so the answer has no Connection field to say so.
    EXPECT_EQ(response->headers.get("Connection"), "");
  }
}

TEST_F(HttpServerTest, NothingOfARequestCarriesOverToTheNextOnTheConnection) {
  // Writes out all that was parsed, in one line: method, target, version as a number (11 for
  // HTTP/1.1), the fields in brackets, the length or "-", the two flags and the body.
  startWith([](Request& request, const ConnectionInfo&) {
    Response response;
    std::string fields;
    for (const auto& [name, value] : request.headers) fields += name + "=" + value + ";";
    response.body = request.method + " " + request.target + " HTTP/" +
                    std::to_string(request.version) + " [" + fields + "] " +
                    (request.contentLength ? std::to_string(*request.contentLength) : "-") +
                    (request.chunked ? " chunked " : " plain ") +
                    (request.keepAlive ? "keep " : "close ") + request.body;
    // What a handler does with the request is its own business.
    request.body = std::string(100000, 'x');
    // This field and the 100000-byte body set above would show up in the next answer if the server
    // reused the request without clearing it.
    request.headers.add("X-Added", "by handler");
    return response;
  });
  RawConnection connection(port());
  // All four requests go out in one send, so the bytes of the next one may already be in the
  // server's buffer when it finishes the one before. They differ in method, framing and version so
  // that each would betray a leftover from its predecessor.
  connection.send(
      "POST /1?a HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 3\r\n\r\nabc"
      "PUT /2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "GET /4 HTTP/1.1\r\n\r\n");
  // The second request follows one with a length of 3 but must show "-", and the third follows a
  // chunked one but must show "plain". The last sends no fields at all, so its brackets must be
  // empty and its version back at 11 after a 10.
  const char* expected[] = {
      "POST /1?a HTTP/11 [X-A=1;X-B=2;Content-Length=3;] 3 plain keep abc",
      "PUT /2 HTTP/11 [Transfer-Encoding=chunked;] - chunked keep de",
      "GET /3 HTTP/10 [Connection=keep-alive;] - plain keep ",
      "GET /4 HTTP/11 [] - plain keep ",
  };
  for (const char* body : expected) {
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << body;
    EXPECT_EQ(response->body, body);
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  startWith(echo);
  RawConnection connection(port());
  // The second body comes in chunks of three and two bytes, "abc" and "de", which the handler must
  // see joined as "abcde". Its end must be found exactly, or the HEAD request after it would be
  // misread.
  connection.send(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "HEAD /3 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /4 HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto first = connection.readResponse();
  const auto second = connection.readResponse();
  // The reader has to be told that this answers a HEAD: it announces a length of 8 but sends no
  // body, and the reader would otherwise take the missing bytes from the fourth answer.
  const auto third = connection.readResponse(/*head=*/true);
  const auto fourth = connection.readResponse();
  // Checked after all four reads, since the answers lie one behind the other in a single stream.
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->body, "GET /1 ");
  EXPECT_EQ(second->body, "POST /2 abcde");
  EXPECT_EQ(second->headers.get("X-Chunked"), "yes");
  EXPECT_EQ(second->headers.get("X-Length"), "none");
  // HEAD: the length the body would have, and no body bytes (the fourth answer parses cleanly).
  EXPECT_EQ(third->headers.get("Content-Length"), std::to_string(std::string("HEAD /3 ").size()));
  EXPECT_EQ(third->body, "");
  EXPECT_EQ(fourth->body, "GET /4 ");
}

TEST_F(HttpServerTest, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  startWith(echo);
  // The first client asks for the close; the second says nothing, but HTTP/1.0 closes after each
  // answer by default.
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    RawConnection connection(port());
    connection.send(request);
    const auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(connection.waitForClose());
  }
  // An HTTP/1.0 client that asks for keep-alive keeps the connection.
  RawConnection connection(port());
  connection.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto first = connection.readResponse();
  ASSERT_TRUE(first);
  // The answer speaks the version of the request, and names keep-alive outright because an
  // HTTP/1.0 client would otherwise expect a close.
  EXPECT_EQ(first->statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(first->headers.get("Connection"), "keep-alive");
  // The field alone proves little; a second request answered on the same socket shows that it was
  // really kept open.
  connection.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto second = connection.readResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /b ");
}

TEST_F(HttpServerTest, HandlerExceptionIsAnswered500AndTheConnectionGoesOn) {
  startWith([](Request& request, const ConnectionInfo& info) {
    if (request.target == "/throw") throw std::runtime_error("boom");
    // An int is no std::exception, so the server needs a handler for everything thrown. An
    // exception that left its thread would end the whole process.
    if (request.target == "/throw-int") throw 42;
    return echo(request, info);
  });
  RawConnection connection(port());
  // Both failures and the good request below share one connection, so a close after either 500
  // would fail the test.
  for (const char* target : {"/throw", "/throw-int"}) {
    connection.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto failed = connection.readResponse();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
  }
  connection.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto fine = connection.readResponse();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "GET /fine ");
}

TEST_F(HttpServerTest, MalformedRequestsAre400AndClose) {
  startWith(echo);
  // In turn: no request line, an unsupported version, a field without a colon, a length that is no
  // number, two lengths that disagree, a chunk size that is not hexadecimal, and raw binary. The
  // last is built with an explicit length of 15 because it holds zero bytes; as a plain C string
  // it would end after four.
  const std::string requests[] = {
      "garbage\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nHost x\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    RawConnection connection(port());
    connection.send(request);
    const auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    // After a request that cannot be parsed there is no telling where the next one starts, so the
    // connection cannot be used again.
    EXPECT_EQ(response->headers.get("Connection"), "close");
    EXPECT_TRUE(connection.waitForClose());
  }
  // The server is still there.
  const auto after = testing::exchange(port(), "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  // A new connection is used here, as those above were all closed.
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after ");
}

TEST_F(HttpServerTest, ClientThatLeavesMidRequestIsNoProblem) {
  startWith(echo);
  {
    RawConnection connection(port());
    // Declares 100 bytes and sends 11; the end of the block then closes the socket while the
    // server is waiting for the other 89.
    connection.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part");
  }
  {
    RawConnection connection(port());
    // This one leaves inside the head, in the middle of a field name, so there is no request to
    // answer at all.
    connection.send("GET / HTTP/1.1\r\nHo");
  }
  const auto after = testing::exchange(port(), "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, ClaimedHugeBodyReservesNothingAndClientsCanLeave) {
  startWith([](Request& request, const ConnectionInfo& info) {
    if (request.target == "/big-answer") {
      Response response;
      response.body = std::string(16 * 1024 * 1024, 'a');
      return response;
    }
    return echo(request, info);
  });
  {
    // A length far beyond any memory, then the client goes away.
    RawConnection connection(port());
    // The length is 2 to the power of 40, one tebibyte. No body limit is set, so the request is
    // not refused, and a server that allocated what was declared would fail here, though only
    // three bytes arrive.
    connection.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\nabc");
  }
  {
    // The client leaves without reading a large answer: the write fails, nothing else.
    RawConnection connection(port());
    // Writing to a socket whose peer has gone can raise SIGPIPE on POSIX systems, which ends the
    // process by default. The exchange below would then find no server.
    connection.send("GET /big-answer HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  const auto after = testing::exchange(port(), "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after ");
}

TEST_F(HttpServerTest, OversizedHeaderIs431) {
  ServerOptions options;
  options.headerLimit = 4096;
  startWith(echo, options);
  RawConnection connection(port());
  // The one field of 8000 bytes is nearly twice the limit, so the head passes it before its end is
  // seen.
  connection.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
  const auto response = connection.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 431);
  EXPECT_TRUE(connection.waitForClose());
}

// A client still sending a head far beyond what the server drains after its refusal has its send
// cut, and still finds the answer waiting.
TEST_F(HttpServerTest, AClientStillSendingAHugeHeadReadsThe431) {
  ServerOptions options;
  options.headerLimit = 4096;
  startWith(echo, options);
  RawConnection connection(port());
  // A send that succeeded would mean that all 64 MiB had been taken in, though the head was
  // refused after 4096 bytes.
  EXPECT_FALSE(connection.send(
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024 * 1024, 'a') + "\r\n\r\n"));
  // The order matters: the answer is read only after the send has failed, so it must have survived
  // the server's closing of the connection.
  const auto response = connection.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 431);
}

// The limit is on the head as a whole: one field may take nearly all of it, and reaches the handler
// whole; a head one byte over the limit is refused whichever way its bytes are spread.
TEST_F(HttpServerTest, OneHeaderFieldMayFillTheWholeHead) {
  // Written by the handler on a connection thread, and read here only after the answer has come
  // back.
  std::string seen;
  startWith([&](Request& request, const ConnectionInfo&) {
    seen = std::string(request.headers.get("X-Big"));
    return Response{};
  });
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
  const std::size_t limit = ServerOptions{}.headerLimit;
  // The start is 32 bytes long, so the value gets 1048576 - 32 - 4 = 1048540 bytes and the head
  // ends exactly at the limit, which must still be accepted.
  const std::size_t fits = limit - start.size() - 4;  // the value, then "\r\n\r\n"
  {
    RawConnection connection(port());
    connection.send(start + std::string(fits, 'v') + "\r\n\r\n");
    const auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(seen.size(), fits);
  }
  // One huge line, then 1025 lines of about a kilobyte each: the limit must count the sum and not
  // just look at single fields.
  for (const std::size_t lines : {std::size_t{1}, std::size_t{1025}}) {
    SCOPED_TRACE(lines);
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    // The division is rounded up so that the lines and the 25 bytes before them pass the limit
    // together. For 1025 lines this gives 1048552 / 1025 + 1 = 1023.
    const std::size_t lineLength = (limit + 1 - head.size()) / lines + 1;
    for (std::size_t i = 0; i < lines; ++i) {
      // The name, colon, blank and line end add at least seven bytes to the value, so no line is
      // shorter than lineLength and the head cannot fall back under the limit.
      head += "X-" + std::to_string(i) + ": " + std::string(lineLength - 6, 'v') + "\r\n";
    }
    RawConnection connection(port());
    connection.send(head + "\r\n");
    const auto response = connection.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
  }
}

TEST_F(HttpServerTest, LargeBodiesHaveNoLimit) {
  std::size_t seen = 0;
  startWith([&](Request& request, const ConnectionInfo&) {
    seen = request.body.size();
    return Response{};
  });
  // The seven extra bytes keep the size from being a multiple of a power of two, so a reader with
  // such a buffer also has to handle a partly filled last piece.
  const std::string body(5 * 1024 * 1024 + 7, 'x');
  RawConnection connection(port());
  // The head goes out on its own, and the body follows in a second send.
  connection.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n");
  connection.send(body);
  const auto response = connection.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The status alone would not reveal a truncated body; the handler must have seen all 5242887
  // bytes.
  EXPECT_EQ(seen, body.size());
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  startWith(echo);
  RawConnection connection(port());
  // Only the head is sent, as a client does that waits for leave before it sends its body. A
  // server that waited for the two bytes first would leave both sides waiting.
  connection.send(
      "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer is a head without a body, and it does not use up the request: the final
  // answer follows on the same connection.
  const auto interim = connection.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  connection.send("ok");
  const auto final = connection.readResponse();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->body, "PUT /x ok");
}

TEST_F(HttpServerTest, ServerControlsFramingAndDropsUnsafeFields) {
  startWith([](Request& request, const ConnectionInfo&) {
    Response response;
    if (request.target == "/no-content") {
      response.status = 204;
      // A 204 has no body by definition. Were these bytes sent, the client would take them for the
      // start of the next answer.
      response.body = "ignored";
      return response;
    }
    if (request.target == "/bad-status") {
      // A status line has room for three digits, so this value cannot be written and is answered
      // as a server error.
      response.status = 1000;
      return response;
    }
    response.status = 201;
    // The body has four bytes. If this length were passed on, the client would wait for 995 more
    // that never come.
    response.headers.add("Content-Length", "999");
    // Written as it stands, the line break would end this field and begin a second one of the
    // handler's making.
    response.headers.add("X-Injected", "a\r\nSet-Cookie: b");
    response.headers.add("X-Kept", "yes");
    response.body = "body";
    return response;
  });
  RawConnection connection(port());
  connection.send("GET /fields HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto fields = connection.readResponse();
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->status, 201);
  EXPECT_EQ(fields->headers.get("Content-Length"), "4");
  // The field is dropped whole, not shortened to the part before the line break.
  EXPECT_FALSE(fields->headers.contains("X-Injected"));
  EXPECT_FALSE(fields->headers.contains("Set-Cookie"));
  EXPECT_EQ(fields->headers.get("X-Kept"), "yes");
  EXPECT_EQ(fields->body, "body");

  connection.send("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto noContent = connection.readResponse();
  ASSERT_TRUE(noContent);
  EXPECT_EQ(noContent->status, 204);
  EXPECT_FALSE(noContent->headers.contains("Content-Length"));

  connection.send("GET /bad-status HTTP/1.1\r\nHost: x\r\n\r\n");
  // That this answer parses at all also shows that no bytes of the ignored 204 body were sent
  // before it.
  const auto badStatus = connection.readResponse();
  ASSERT_TRUE(badStatus);
  EXPECT_EQ(badStatus->status, 500);
}

// Answers that pin the exact bytes of the head: the status line, the handler's fields in order
// with their casing (values without surrounding blanks; fields of one name together, where the
// first of them stood), then the framing fields the server adds.
Response byTarget(Request& request, const ConnectionInfo&) {
  // The path leaves out the query, so "/long-field?over" still picks the /long-field branch, which
  // then looks at the query itself.
  const std::string_view path = request.path();
  Response response;
  // Names are grouped without regard to case: X-Two, x-lower, X-Two and x-two are written as
  // X-Two: a, X-Two: b, x-two: c and then x-lower, each with its own spelling.
  if (path == "/fields") {
    response.headers.add("Content-Type", "text/plain");
    response.headers.add("X-Two", "a");
    response.headers.add("x-lower", "v");
    response.headers.add("X-Two", "b");
    // Only the blanks and tabs at the ends are trimmed; the two blanks inside the value stay.
    response.headers.add("X-Padded", " \t padded  value\t ");
    // Nothing is left of this value after trimming, but the field is still written, with an empty
    // value.
    response.headers.add("X-Blank", "  ");
    response.headers.add("x-two", "c");
    response.body = "body";
  } else if (path == "/empty") {
  } else if (path == "/no-content") {
    response.status = 204;
    response.headers.add("X-A", "1");
    response.body = "ignored";
  } else if (path == "/not-modified") {
    response.status = 304;
  } else if (path == "/close") {
    response.close = true;
    response.body = "ok";
  } else if (path == "/teapot") {
    // The server has no reason phrase for 418, nor for 299 below, and writes a fixed placeholder
    // after the number.
    response.status = 418;
    response.body = "t";
  } else if (path == "/odd") {
    response.status = 299;
  } else if (path == "/framing") {
    // Of the fields in this branch only X-Kept may be written: the framing fields belong to the
    // server, and the others have a line break or a zero byte in the value, or no name.
    response.headers.add("Content-Length", "999");
    response.headers.add("transfer-encoding", "chunked");
    response.headers.add("Connection", "keep-alive");
    response.headers.add("X-Bad", "a\r\nb");
    // The length is given because the value holds a zero byte, at which a C string would end.
    response.headers.add("X-Nul", std::string("a\0b", 3));
    response.headers.add("", "nameless");
    response.headers.add("X-Kept", "yes");
    response.body = "f";
  } else if (path == "/long-field") {
    // The longest value a field may have; one byte more and the answer cannot be written.
    response.headers.add("X-Long", std::string(request.rawQuery() == "over" ? 65534 : 65533, 'v'));
  } else if (path == "/throw") {
    throw std::runtime_error("boom");
  } else {
    // Any other path ends here; the test asks for /missing to get an answer with neither fields
    // nor a body.
    response.status = 404;
  }
  return response;
}

TEST_F(HttpServerTest, AnswersHaveExactlyTheseBytes) {
  ServerOptions options;
  // Small limits let short requests reach the refusals: 2000 bytes of field pass the 1024, and a
  // declared length of 11 passes the 10.
  options.headerLimit = 1024;
  options.bodyLimit = 10;
  startWith(byTarget, options);
  const std::string fields =
      "Content-Type: text/plain\r\nX-Two: a\r\nX-Two: b\r\nx-two: c\r\nx-lower: v\r\n"
      "X-Padded: padded  value\r\nX-Blank: \r\n";
  const std::string longValue(65533, 'v');
  // `head` tells the reader that no body follows the answer. `closes` decides what is checked
  // afterwards: that the connection ends, or that it can take another request.
  struct Case {
    std::string request;
    std::string answer;
    bool head = false;
    bool closes = false;
  };
  // The place of the Connection field is pinned too: before Content-Length in an answer to GET,
  // after it in one to HEAD. A 204 or 304 has no length at all, and a request for HTTP/2.0 is
  // refused in HTTP/1.1.
  const Case cases[] = {
      {"GET /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\nbody"},
      {"HEAD /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\n", true},
      {"GET /fields HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: 4\r\n\r\nbody", false,
       true},
      {"HEAD /fields HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\nConnection: close\r\n\r\n", true,
       true},
      {"GET /fields HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\nbody", false, true},
      {"GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody"},
      {"HEAD /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 4\r\nConnection: keep-alive\r\n\r\n",
       true},
      {"POST /fields HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\nbody"},
      {"GET /empty HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"GET /empty HTTP/2.0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 12\r\n\r\nBad Request\n",
       false, true},
      {"GET /no-content HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {"HEAD /no-content HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", true},
      {"GET /no-content HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\nConnection: close\r\n\r\n", false, true},
      {"GET /not-modified HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 304 Not Modified\r\nConnection: keep-alive\r\n\r\n"},
      {"GET /close HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, true},
      {"GET /teapot HTTP/1.1\r\n\r\n",
       "HTTP/1.1 418 <unknown-status>\r\nContent-Length: 1\r\n\r\nt"},
      {"GET /odd HTTP/1.1\r\n\r\n", "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
      {"GET /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"GET /framing HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Kept: yes\r\nContent-Length: 1\r\n\r\nf"},
      {"GET /long-field HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Long: " + longValue + "\r\nContent-Length: 0\r\n\r\n"},
      {"GET /throw HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 22\r\n\r\nInternal Server Error\n"},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 12\r\n\r\nBad Request\n",
       false, true},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\nContent-Length: 32\r\n\r\n"
       "Request Header Fields Too Large\n",
       false, true},
      {"POST /fields HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 25\r\n\r\nRequest Entity Too Large\n",
       false, true},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, so that the case with the 2000-byte field does not flood the output.
    SCOPED_TRACE(c.request.substr(0, 60));
    RawConnection connection(port());
    connection.send(c.request);
    const auto answer = connection.readResponse(c.head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->raw, c.answer);
    if (c.closes) {
      EXPECT_TRUE(connection.waitForClose());
    } else {
      // The follow-up also guards the end of the answer before it: a single stray byte left in the
      // stream would break the exact match.
      connection.send("GET /empty HTTP/1.1\r\n\r\n");
      const auto next = connection.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->raw, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  }

  // A field too long to be written ends the connection without an answer.
  RawConnection connection(port());
  connection.send("GET /long-field?over HTTP/1.1\r\n\r\n");
  // No status can be sent in its place here, so the client just finds the connection ended, with
  // nothing to read.
  EXPECT_FALSE(connection.readResponse());
}

TEST_F(HttpServerTest, ServesConnectionsAtTheSameTime) {
  // The number of handlers that must be running at once; a server that took connections in turn
  // would never get past the first.
  constexpr int kConnections = 64;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  startWith([&](Request&, const ConnectionInfo&) {
    // Every handler waits until all of them are inside: only concurrent connections get there.
    std::unique_lock lock(mutex);
    // Never counted down, so once 64 is reached the condition stays true for every handler,
    // however late it wakes.
    ++inside;
    changed.notify_all();
    // Waiting gives up the lock, which lets the others come in and count themselves. The 30
    // seconds turn a server that cannot do this into a 503 and a failed test, not one that hangs.
    const bool all =
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= kConnections; });
    Response response;
    response.status = all ? 200 : 503;
    return response;
  });
  std::vector<std::unique_ptr<RawConnection>> connections;
  // All requests are sent before any answer is read; reading inside this loop would wait for a
  // handler that is itself waiting for the later connections.
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port()));
    connections.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& connection : connections) {
    const auto response = connection->readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
}

TEST_F(HttpServerTest, StopEndsIdleConnections) {
  startWith(echo);
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 5; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port()));
    connections.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer shows that the connection was accepted and is being served, so the count below
    // can be exact without polling.
    ASSERT_TRUE(connections.back()->readResponse());
  }
  EXPECT_EQ(server_->openConnections(), 5u);
  server_->stop();
  // stop() returns only when the connection threads are done, so the count must be zero at once.
  EXPECT_EQ(server_->openConnections(), 0u);
  // The client objects are still alive here, so each close that they see came from the server.
  for (auto& connection : connections) EXPECT_TRUE(connection->waitForClose());
}

}  // namespace
}  // namespace server
