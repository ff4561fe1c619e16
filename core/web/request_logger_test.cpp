/*
 * Checks access-log lines in two ways: requests sent to a running server with the logger as its
 * middleware, and a direct call of accessLogLine with a context built by hand. The server tests
 * read the captured lines after the answers have arrived, which works because the logger writes
 * before the response is handed back. Lines are mostly parsed as JSON; a regular expression is
 * used where member order matters.
 */
#include "core/web/request_logger.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "core/web/test_fixture.h"

namespace web {
namespace {

using testing::CapturedOutput;
using testing::WebServerTest;

// Accepts a time with or without a fraction of up to nine digits, and with "Z" or a numeric offset
// as its zone.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))";

TEST_F(WebServerTest, AccessLogLineHasTheMembersInOrder) {
  web_.use(requestLogger());
  web_.post("/items", [](Context& c) {
    // Set on each answer, so the first request shows that the client's ID wins and the second that
    // this one is the fallback.
    c.setResponseHeader("X-Request-ID", "from-response");
    return c.jsonBlob(201, R"({"ok":true})");
  });
  serve();

  send("POST", "/items?q=1&pretty",
       "X-Request-ID: req-7\r\nX-Forwarded-For: 1.2.3.4, 5.6.7.8\r\nUser-Agent: agent \"x\"\r\n",
       "hello");
  send("POST", "/items", "X-Real-IP: 9.9.9.9\r\n", "abc");
  send("GET", "/nowhere");
  const auto lines = captured_.lines();
  ASSERT_EQ(lines.size(), 3u);

  // Parsing would lose the member order, so the whole line is matched. The 17 bytes out are the
  // indented form, since the query has "pretty": the 11 characters of the blob grow by five blanks
  // and line breaks inside, plus the closing line break.
  const std::regex first("\\{\"time\":\"" + kTime +
                         "\",\"id\":\"req-7\",\"remote_ip\":\"1.2.3.4\",\"host\":\"test\","
                         "\"method\":\"POST\",\"uri\":\"/items\\?q=1&pretty\","
                         "\"user_agent\":\"agent \\\\\"x\\\\\"\",\"status\":201,\"error\":\"\","
                         "\"latency\":\\d+,\"latency_human\":\"[0-9.]+(ns|µs|ms|s)\","
                         "\"bytes_in\":5,\"bytes_out\":17\\}\n");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];

  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["id"], "from-response");
  EXPECT_EQ(second["remote_ip"], "9.9.9.9");
  EXPECT_EQ(second["bytes_in"], 3);
  // The compact body {"ok":true} has 11 characters, and the line break after it makes 12.
  EXPECT_EQ(second["bytes_out"], 12);

  const auto third = nlohmann::json::parse(lines[2]);
  // No route ran, so nothing set the response header either, and the ID stays empty.
  EXPECT_EQ(third["id"], "");
  EXPECT_EQ(third["remote_ip"], "127.0.0.1");
  EXPECT_EQ(third["user_agent"], "");
  EXPECT_EQ(third["status"], 404);
  EXPECT_EQ(third["error"], "code=404, message=Not Found");
  EXPECT_EQ(third["bytes_in"], 0);
  EXPECT_EQ(third["bytes_out"], 24);
}

TEST_F(WebServerTest, AccessLogEscapesWhatClientsSend) {
  web_.use(requestLogger());
  web_.get("/x", [](Context&) -> Result { return HttpError(400, "bad \"quote\"\nline"); });
  serve();
  // The header value tries to close its string and add members of its own.
  send("GET", "/x?a=%22", "User-Agent: a\",\"status\":1,\"x\":\"\r\nHost: h\"\\\r\n");
  const auto lines = captured_.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["user_agent"], "a\",\"status\":1,\"x\":\"");
  EXPECT_EQ(line["status"], 400);
  EXPECT_EQ(line["error"], "code=400, message=bad \"quote\"\nline");
  // The line has exactly its 13 members; an unescaped quote in the header would have added "x" as
  // another.
  EXPECT_EQ(line.size(), 13u);
}

// The handler builds a body, but none is sent for HEAD, so the count must be 0.
TEST_F(WebServerTest, AccessLogOfHeadCountsNoBodyBytes) {
  web_.use(requestLogger());
  web_.add("HEAD", "/h", [](Context& c) { return c.jsonBlob(200, R"({"x":1})"); });
  serve();
  send("HEAD", "/h");
  const auto line = nlohmann::json::parse(captured_.lines().at(0));
  EXPECT_EQ(line["method"], "HEAD");
  EXPECT_EQ(line["bytes_out"], 0);
}

TEST(AccessLogLineTest, ColoursTheStatusForATerminal) {
  CapturedOutput captured;
  const Output colour = captured.output(true);
  struct Case {
    int status;
    const char* expected;
  };
  // 499 and 500 sit on either side of a colour boundary, and 101 shows that statuses below 200 are
  // green as well.
  const Case cases[] = {
      {200, "\"status\":\x1b[32m200\x1b[0m,"}, {302, "\"status\":\x1b[36m302\x1b[0m,"},
      {404, "\"status\":\x1b[33m404\x1b[0m,"}, {499, "\"status\":\x1b[33m499\x1b[0m,"},
      {500, "\"status\":\x1b[31m500\x1b[0m,"}, {101, "\"status\":\x1b[32m101\x1b[0m,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server::Request request;
    request.method = "GET";
    request.target = "/";
    server::ConnectionInfo connection;
    Context context(request, connection, colour);
    context.noContent(c.status);
    // 1502 microseconds are 1502000 nanoseconds, logged as that number and as "1.502ms".
    const auto line = accessLogLine(context, std::nullopt, std::chrono::microseconds(1502),
                                    std::chrono::system_clock::now());
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    EXPECT_NE(line.find("\"latency\":1502000,\"latency_human\":\"1.502ms\""), std::string::npos);
  }
}

}  // namespace
}  // namespace web
