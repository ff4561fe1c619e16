/*
 * Drives the framework mostly through a running server: a test registers routes and middleware,
 * calls serve and then compares answers and captured log lines. Registration comes before serve
 * because the server reads its routes without a lock. Handlers run on the server's side while the
 * test body waits for the answer, so what both touch is guarded or read after the answer. The last
 * two tests call start, which never returns, and therefore run it in a child process.
 */
#include "core/web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/web/recover.h"
#include "core/web/request_logger.h"
#include "core/web/test_fixture.h"

namespace web {
namespace {

using testing::RawConnection;
using testing::WebServerTest;

// An error record as the key service sends them: its own JSON, printed as its values.
struct ErrorRecord {
  std::string Zarq;
  std::string Message;
  static constexpr auto jsonMembers() {
    // Lists the JSON names and their order in the output; the names differ from the field names in
    // case, so the tests can tell which of them was used.
    return std::tuple{::json::member("zarq", &ErrorRecord::Zarq),
                      ::json::member("message", &ErrorRecord::Message)};
  }
};

// Has a nested array, so that indentation shows on more than one level.
struct Answer {
  std::string Name;
  std::vector<int> Items;
  static constexpr auto jsonMembers() {
    return std::tuple{::json::member("name", &Answer::Name),
                      ::json::member("items", &Answer::Items)};
  }
};

// A trailing slash, another letter case or a deeper path is a different path and gives 404; a
// known path with the wrong method gives 405. The query takes no part in the match.
TEST_F(WebServerTest, RoutesByMethodAndExactPath) {
  web_.get("/a", [](Context& c) { return c.jsonBlob(200, R"({"route":"get a"})"); });
  web_.post("/a", [](Context& c) { return c.jsonBlob(201, R"({"route":"post a"})"); });
  web_.del("/a/b", [](Context& c) { return c.noContent(204); });
  serve();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/a", 200, "{\"route\":\"get a\"}\n"},
      {"GET", "/a?x=1", 200, "{\"route\":\"get a\"}\n"},
      {"POST", "/a", 201, "{\"route\":\"post a\"}\n"},
      {"DELETE", "/a/b", 204, ""},
      {"GET", "/a/", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/A", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/a/b/c", 404, "{\"message\":\"Not Found\"}\n"},
      {"PUT", "/a", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/a/b", 405, "{\"message\":\"Method Not Allowed\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto response = send(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // A 204 answer has no body and so no content type to check.
    if (c.status != 204) {
      EXPECT_EQ(response.headers.get("Content-Type"), "application/json; charset=UTF-8");
    }
  }
  // "/a" was registered for GET and POST, and both are listed.
  EXPECT_EQ(send("PUT", "/a").headers.get("Allow"), "GET, POST");
}

TEST_F(WebServerTest, HeadAnswersCarryNoBody) {
  web_.get("/a", [](Context& c) { return c.jsonBlob(200, R"({"x":1})"); });
  web_.add("HEAD", "/h", [](Context& c) { return c.jsonBlob(200, R"({"x":1})"); });
  serve();
  RawConnection connection(port());
  // Three requests in one write: if body bytes followed either HEAD answer, they would be read as
  // the start of the next response and spoil it.
  connection.send(requestText("HEAD", "/h") + requestText("HEAD", "/a") + requestText("GET", "/a"));
  const auto head = connection.readResponse(true);
  const auto refused = connection.readResponse(true);
  const auto get = connection.readResponse();
  ASSERT_TRUE(head && refused && get);
  EXPECT_EQ(head->status, 200);
  // The length is that of the body left out: seven characters and the line break.
  EXPECT_EQ(head->headers.get("Content-Length"), "8");
  // A GET route does not take HEAD requests; "/a" has no HEAD handler and is refused.
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(get->body, "{\"x\":1}\n");
}

// The name "pretty" alone decides, whatever its value: "pretty=false" still indents, while
// "prettyx" is another name. The framework's own error answers follow the same rule.
TEST_F(WebServerTest, PrettyQueryIndentsEveryAnswer) {
  web_.get("/r", [](Context& c) { return c.json(200, Answer{"n", {1, 2}}); });
  serve();
  EXPECT_EQ(send("GET", "/r").body, "{\"name\":\"n\",\"items\":[1,2]}\n");
  const char* pretty = "{\n  \"name\": \"n\",\n  \"items\": [\n    1,\n    2\n  ]\n}\n";
  EXPECT_EQ(send("GET", "/r?pretty").body, pretty);
  EXPECT_EQ(send("GET", "/r?a=1&pretty=false").body, pretty);
  EXPECT_EQ(send("GET", "/r?prettyx").body, "{\"name\":\"n\",\"items\":[1,2]}\n");
  EXPECT_EQ(send("GET", "/missing?pretty").body, "{\n  \"message\": \"Not Found\"\n}\n");
}

// Compares what the client gets with what the log says. For an error without a status, the client
// sees only the general 500 message while the log keeps the real text.
TEST_F(WebServerTest, ReturnedErrorsBecomeTheirAnswers) {
  web_.use(requestLogger());
  web_.get("/text", [](Context&) -> Result { return HttpError(418, "short and stout"); });
  web_.get("/record", [](Context&) -> Result {
    return HttpError(403, ErrorRecord{"KEY_UNKNOWN", "unknown key"});
  });
  web_.get("/other", [](Context&) -> Result { return Error::other("database down"); });
  web_.get("/thrown", [](Context&) -> Result { throw HttpError(409, "conflict"); });
  web_.get("/internal", [](Context&) -> Result { return internalServerError(); });
  // The answer given first stands: the client gets 202, and the later error appears only in the
  // log line.
  web_.get("/answered-then-error", [](Context& c) -> Result {
    c.jsonBlob(202, "{}");
    return HttpError(400, "late");
  });
  // No answer and no error results in an empty 200.
  web_.get("/unanswered", [](Context&) -> Result { return std::nullopt; });
  serve();

  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"/text", 418, "{\"message\":\"short and stout\"}\n", "code=418, message=short and stout"},
      {"/record", 403, "{\"zarq\":\"KEY_UNKNOWN\",\"message\":\"unknown key\"}\n",
       "code=403, message={KEY_UNKNOWN unknown key}"},
      {"/other", 500, "{\"message\":\"Internal Server Error\"}\n", "database down"},
      {"/thrown", 409, "{\"message\":\"conflict\"}\n", "code=409, message=conflict"},
      {"/internal", 500, "{\"message\":\"Internal Server Error\"}\n",
       "code=500, message=Internal Server Error"},
      {"/answered-then-error", 202, "{}\n", "code=400, message=late"},
      {"/unanswered", 200, "", ""},
      {"/nowhere", 404, "{\"message\":\"Not Found\"}\n", "code=404, message=Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The log is emptied before each request so that exactly one line belongs to it.
    captured_.clear();
    const auto response = send("GET", c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    const auto lines = captured_.lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto line = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(line["error"], c.logged);
    EXPECT_EQ(line["status"], c.status);
  }
}

// Each middleware leaves a mark on the way in and on the way out, so the trace shows the nesting
// as well as who ran.
TEST_F(WebServerTest, GroupMiddlewareRunsForTheWholeSubtree) {
  std::mutex mutex;
  std::vector<std::string> trace;
  // The name is copied into the middleware because this call's parameter is gone when requests
  // arrive; the mutex and the trace are shared by reference.
  auto tracing = [&](std::string name) -> Middleware {
    return [&, name](Context& c, const HandlerFunc& next) {
      {
        // The lock ends before `next` is called. The inner links lock the same mutex, so holding
        // it across the call would deadlock.
        std::lock_guard lock(mutex);
        trace.push_back(name + ">");
      }
      Result result = next(c);
      std::lock_guard lock(mutex);
      trace.push_back("<" + name);
      return result;
    };
  };
  web_.use(tracing("s1"));
  web_.use(tracing("s2"));
  web_.get("/root", [&](Context& c) { return c.noContent(204); });
  auto& api = web_.group("/api/v1");
  api.use(tracing("g1"));
  api.use(tracing("g2"));
  api.get("/thing", [&](Context& c) {
    std::lock_guard lock(mutex);
    trace.push_back("handler");
    return c.noContent(204);
  });
  serve();

  // The trace of a 404 or 405 below the prefix: the group's middleware runs although no handler
  // does.
  const std::vector<std::string> withGroup = {"s1>", "s2>", "g1>", "g2>",
                                              "<g2", "<g1", "<s2", "<s1"};
  const std::vector<std::string> withoutGroup = {"s1>", "s2>", "<s2", "<s1"};
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::vector<std::string> trace;
  };
  std::vector<std::string> withHandler = withGroup;
  // Index 4 lies between "g2>" and "<g2", the innermost point of the chain.
  withHandler.insert(withHandler.begin() + 4, "handler");
  // "/api/v1x" shares the characters of the prefix but not its last segment, and "/api" is above
  // it, so neither runs the group's middleware.
  const Case cases[] = {
      {"GET", "/api/v1/thing", 204, withHandler},
      {"POST", "/api/v1/thing", 405, withGroup},
      {"GET", "/api/v1", 404, withGroup},
      {"PUT", "/api/v1/", 404, withGroup},
      {"GET", "/api/v1/no/such/path", 404, withGroup},
      {"GET", "/api/v1x", 404, withoutGroup},
      {"GET", "/api", 404, withoutGroup},
      {"GET", "/root", 204, withoutGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    {
      std::lock_guard lock(mutex);
      trace.clear();
    }
    // The outermost middleware has returned before the answer is sent, so the trace is complete
    // once send is back.
    EXPECT_EQ(send(c.method, c.target).status, c.status);
    std::lock_guard lock(mutex);
    EXPECT_EQ(trace, c.trace);
  }
}

// The group's middleware returns an error without calling `next`, so the handler must stay
// unreached although the route matches.
TEST_F(WebServerTest, MiddlewareCanAnswerInsteadOfTheHandler) {
  bool reached = false;
  auto& group = web_.group("/locked");
  group.use([](Context&, const HandlerFunc&) -> Result { return HttpError(401, "no"); });
  group.get("/x", [&](Context& c) {
    reached = true;
    return c.noContent(204);
  });
  serve();
  const auto response = send("GET", "/locked/x");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "{\"message\":\"no\"}\n");
  EXPECT_FALSE(reached);
}

// The handler reports what it reads from the context as JSON, so that one request checks all the
// accessors together.
TEST_F(WebServerTest, ContextGivesRequestQueryAndValues) {
  web_.use([](Context& c, const HandlerFunc& next) {
    // Stored as std::string and not as a character pointer, because the value is fetched again by
    // its exact type.
    c.set("user", std::string("alice"));
    return next(c);
  });
  web_.post("/echo", [](Context& c) {
    nlohmann::json answer;
    answer["a"] = c.queryParam("a");
    answer["allA"] = c.queryParams().at("a");
    answer["hasFlag"] = c.hasQueryParam("flag");
    answer["missing"] = c.queryParam("missing");
    // Asks in lower case for a header sent as "X-Custom", so the lookup must ignore case.
    answer["header"] = std::string(c.header("x-custom"));
    answer["body"] = c.body();
    answer["remote"] = c.remoteAddress();
    answer["realIp"] = c.realIp();
    answer["user"] = c.get<std::string>("user") ? *c.get<std::string>("user") : "";
    // Asking for a stored value under another type gives a null pointer.
    answer["wrongType"] = c.get<int>("user") == nullptr;
    answer["path"] = std::string(c.path());
    answer["uri"] = c.uri();
    return c.jsonBlob(200, answer.dump());
  });
  serve();
  // "a" is given twice, with a blank escaped in both ways: queryParam returns the first value,
  // queryParams both in order.
  const auto response = send("POST", "/echo?a=x%20y&a=2+3&flag",
                             "X-Custom: hello\r\nX-Real-IP: 10.0.0.9\r\n", "data");
  const auto answer = nlohmann::json::parse(response.body);
  EXPECT_EQ(answer["a"], "x y");
  EXPECT_EQ(answer["allA"], nlohmann::json::array({"x y", "2 3"}));
  EXPECT_EQ(answer["hasFlag"], true);
  EXPECT_EQ(answer["missing"], "");
  EXPECT_EQ(answer["header"], "hello");
  EXPECT_EQ(answer["body"], "data");
  EXPECT_EQ(answer["remote"], "127.0.0.1");
  EXPECT_EQ(answer["realIp"], "10.0.0.9");
  EXPECT_EQ(answer["user"], "alice");
  EXPECT_EQ(answer["wrongType"], true);
  EXPECT_EQ(answer["path"], "/echo");
  // The URI is as sent, with its escapes, unlike the decoded parameters.
  EXPECT_EQ(answer["uri"], "/echo?a=x%20y&a=2+3&flag");
}

// Five requests wait for their answers one after another, then three are sent together; all of
// them use one connection.
TEST_F(WebServerTest, KeepAliveConnectionServesManyRequests) {
  web_.use(requestLogger());
  web_.get("/ping", [](Context& c) { return c.jsonBlob(200, R"({"ping":"pong"})"); });
  serve();
  RawConnection connection(port());
  for (int i = 0; i < 5; ++i) {
    connection.send(requestText("GET", "/ping"));
    const auto response = connection.readResponse();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->body, "{\"ping\":\"pong\"}\n");
  }
  // Pipelined: all in one write, answered in order.
  connection.send(requestText("GET", "/ping") + requestText("GET", "/none") +
                  requestText("GET", "/ping"));
  EXPECT_EQ(connection.readResponse()->status, 200);
  // A 404 in the middle must not close the connection or disturb the answer after it.
  EXPECT_EQ(connection.readResponse()->status, 404);
  EXPECT_EQ(connection.readResponse()->status, 200);
  // One access line for each request: 5 + 3 = 8.
  EXPECT_EQ(captured_.lines().size(), 8u);
}

TEST_F(WebServerTest, MalformedRequestIs400AndTheServerGoesOn) {
  web_.get("/ping", [](Context& c) { return c.jsonBlob(200, "{}"); });
  serve();
  RawConnection connection(port());
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end: 13 bytes and two line breaks of two bytes make 17.
  connection.send(std::string("\x00\x01\x02 garbage \xff\r\n\r\n", 17));
  const auto response = connection.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  // After unreadable input this connection is closed, so the next request needs a new one.
  EXPECT_TRUE(connection.waitForClose());
  EXPECT_EQ(send("GET", "/ping").status, 200);
}

// Each client uses a connection of its own and checks for its own numbers, so an answer that
// reached the wrong client would be noticed.
TEST_F(WebServerTest, ConcurrentClientsGetTheirOwnAnswers) {
  web_.use(requestLogger());
  web_.use(recoverPanics());
  web_.get("/echo", [](Context& c) {
    // stoi throws on text that is not a number; recovery would answer 500, and the client would
    // not count it as good.
    return c.jsonBlob(200, "{\"n\":" + std::to_string(std::stoi(c.queryParam("n"))) + "}");
  });
  serve();
  constexpr int kClients = 16;
  constexpr int kRequests = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      RawConnection connection(port());
      for (int i = 0; i < kRequests; ++i) {
        // Different for every request, since the 25 request numbers stay below the step of 1000:
        // client 3, request 7 sends 3007.
        const int n = client * 1000 + i;
        connection.send(requestText("GET", "/echo?n=" + std::to_string(n)));
        const auto response = connection.readResponse();
        // Failures are only counted here and judged after the join; the counter is atomic because
        // all clients raise it.
        if (response && response->body == "{\"n\":" + std::to_string(n) + "}\n") ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good, kClients * kRequests);
  const auto lines = captured_.lines();
  // 16 * 25 = 400 access lines; a recovered panic would add a record and break the count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients * kRequests));
  for (const auto& line : lines) {
    ASSERT_EQ(line.back(), '\n');
    // Parsing without exceptions marks bad input as discarded, so a line mixed with another fails
    // the check and is printed.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
}

// Writes straight to the descriptor, without a buffer, so that nothing is lost when the process
// ends through _Exit.
void writeStandardError(std::string_view line) {
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

TEST(WebServerStartTest, WritesBannerAndStartLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child (which runs the test again up to the death test) writes to standard error, where the
  // death test reads it; the start line ends the child so that the test needs no client.
  auto startAndQuit = [] {
    Output output{[](std::string_view line) {
                    writeStandardError(line);
                    if (line.find("http server started on") != std::string_view::npos)
                      std::_Exit(0);
                  },
                  false};
    Server server(ServerOptions{output, {}});
    // Port 0 lets the system choose a free port; the pattern below wants the chosen one in the
    // start line, with no leading zero.
    server.start("127.0.0.1:0");
  };
  EXPECT_EXIT(startAndQuit(), ::testing::ExitedWithCode(0),
              "HTTP server framework\n\u21e8 http server started on 127.0.0.1:[1-9][0-9]*\n");
}

// Covers two ways for listening to fail, an address in use and a port that is not a number. Both
// must end in a FATAL record and status 1.
TEST(WebServerStartTest, ListenFailureWritesAFatalRecordAndExits1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Holds a port open so that start cannot bind it. The child runs this line again and gets a
  // blocker of its own, perhaps on another port, so the pattern leaves the number open.
  auto blocker = server::HttpServer::listen(
      "127.0.0.1:0",
      [](server::Request&, const server::ConnectionInfo&) { return server::Response{}; });
  const std::string address = "127.0.0.1:" + std::to_string(blocker->port());
  auto start = [&] {
    Output output{writeStandardError, false};
    Server server(ServerOptions{output, {}});
    server.start(address);
  };
  // The banner is written before the record; the pattern need only match part of the output.
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(1),
              "\\{\"time\":\"[0-9T:.+Z-]+\",\"level\":\"FATAL\",\"prefix\":\"web\",\"file\":"
              "\"server.cpp\",\"line\":[0-9]+,\"message\":\"listen tcp 127.0.0.1:[0-9]+: bind: "
              "Address already in use\"\\}\n");
  auto badPort = [] {
    Output output{writeStandardError, false};
    Server server(ServerOptions{output, {}});
    server.start("127.0.0.1:http");
  };
  // Only the level and the reason are checked, since the first case has already matched the form
  // of the record.
  EXPECT_EXIT(badPort(), ::testing::ExitedWithCode(1), "\"level\":\"FATAL\".*unknown port");
}

}  // namespace
}  // namespace web
