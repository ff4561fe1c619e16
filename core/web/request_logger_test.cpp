/*
 * Checks the access log from two sides. The fixture tests send raw requests through a server with
 * requestLogger() and read the captured lines, so routing, error answers and byte counts take
 * part. The AccessLogLineTest cases build a request and Context by hand and call accessLogLine()
 * directly, which lets them fix the clock, the latency, the time zone and the colour flag.
 */
#include "core/web/request_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/json/json_string.h"
#include "core/text/zone_guard.h"
#include "core/web/test_fixture.h"

namespace web {
namespace {

using testing::CapturedOutput;
using testing::WebServerTest;

// The fraction is optional because trailing zeros are dropped: a moment on the whole second ends
// in "15:22:00+02:00", with no point at all.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))";

TEST_F(WebServerTest, AccessLogLineHasTheMembersInOrder) {
  web_.use(requestLogger());
  web_.post("/items", [](Context& c) {
    // Set for each request, but logged just for those without an id of their own: the first
    // request below logs its "req-7", the second falls back to this value.
    c.setResponseHeader("X-Request-ID", "from-response");
    return c.jsonBlob(201, R"({"ok":true})");
  });
  serve();

  // Of the two forwarded addresses the first is expected as remote_ip, and the body "hello" gives
  // the 5 of bytes_in.
  send("POST", "/items?q=1&pretty",
       "X-Request-ID: req-7\r\nX-Forwarded-For: 1.2.3.4, 5.6.7.8\r\nUser-Agent: agent \"x\"\r\n",
       "hello");
  send("POST", "/items", "X-Real-IP: 9.9.9.9\r\n", "abc");
  send("GET", "/nowhere");
  const auto lines = captured_.lines();
  ASSERT_EQ(lines.size(), 3u);

  // The time and the latency vary from run to run, so they are matched by pattern; the rest is
  // literal and also fixes the order of the members, which a parsed object would not show.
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
  // The 11 bytes of {"ok":true} and a line break. The first request got the same JSON in 17 bytes
  // because its query asked for "pretty".
  EXPECT_EQ(second["bytes_out"], 12);

  // No route matches, yet the line is written: the 404 fallback runs inside the middleware too.
  // With no id on either side and no address header, id is empty and remote_ip is that of the
  // connection.
  const auto third = nlohmann::json::parse(lines[2]);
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
  // The User-Agent tries to close its string and add members of its own. Unescaped, it would put a
  // second "status" and an "x" into the object.
  send("GET", "/x?a=%22", "User-Agent: a\",\"status\":1,\"x\":\"\r\nHost: h\"\\\r\n");
  const auto lines = captured_.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["user_agent"], "a\",\"status\":1,\"x\":\"");
  EXPECT_EQ(line["status"], 400);
  EXPECT_EQ(line["error"], "code=400, message=bad \"quote\"\nline");
  // The 13 members of a normal line; a smuggled "x" would make it 14.
  EXPECT_EQ(line.size(), 13u);
}

TEST_F(WebServerTest, AccessLogOfHeadCountsNoBodyBytes) {
  web_.use(requestLogger());
  web_.add("HEAD", "/h", [](Context& c) { return c.jsonBlob(200, R"({"x":1})"); });
  serve();
  send("HEAD", "/h");
  // at() throws when nothing was logged, which fails the test instead of reading past the end.
  const auto line = nlohmann::json::parse(captured_.lines().at(0));
  EXPECT_EQ(line["method"], "HEAD");
  // The handler supplies a body, but an answer to HEAD carries none, so the count is of bytes sent
  // and not of bytes prepared.
  EXPECT_EQ(line["bytes_out"], 0);
}

TEST(AccessLogLineTest, ColoursTheStatusForATerminal) {
  CapturedOutput captured;
  const Output colour = captured.output(true);
  struct Case {
    int status;
    const char* expected;
  };
  // Values on both sides of the 500 limit (499 yellow, 500 red), one inside each other range, and
  // 101 to show that whatever lies below 300 is green.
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
    const auto line = accessLogLine(context, std::nullopt, std::chrono::microseconds(1502),
                                    std::chrono::system_clock::now());
    // Searched as text because the raw escape codes around the number keep a coloured line from
    // being valid JSON.
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    EXPECT_NE(line.find("\"latency\":1502000,\"latency_human\":\"1.502ms\""), std::string::npos);
  }
}

using text::testing::ZoneGuard;

TEST(AccessLogLineTest, IsExactlyThisLine) {
  // POSIX counts offsets westward, so "CET-1" is UTC+1 and its summer time UTC+2: 13:22Z in July
  // is written as 15:22+02:00.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  CapturedOutput captured;
  const Output plain = captured.output(false);
  server::Request request;
  request.method = "POST";
  request.target = "/a/b?c=\"d\"";
  request.headers.add("Host", "h:1");
  request.headers.add("user-agent", "ua/1 \xC3\xA9\t\x01");
  request.headers.add("X-Request-ID", "id-1");
  // No body is attached: bytes_in comes from the declared length alone.
  request.contentLength = 12;
  server::ConnectionInfo connection;
  connection.remoteIp = "127.0.0.9";
  Context context(request, connection, plain);
  context.jsonBlob(201, R"({"a":1})");
  const Result error = Error::other("no \"tea\"");

  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1563456120));  // 2019-07-18T13:22:00Z
  const std::string start = "{\"time\":\"";
  const std::string middle =
      "\",\"id\":\"id-1\",\"remote_ip\":\"127.0.0.9\",\"host\":\"h:1\",\"method\":\"POST\","
      "\"uri\":\"/a/b?c=\\\"d\\\"\",\"user_agent\":\"ua/1 \xC3\xA9\\t\\u0001\",\"status\":201,"
      "\"error\":\"";
  // One moment and latency with their texts. A nanosecond before base must borrow from the second
  // (21:59.999999999), 10 ns after a second keeps its leading zeros (.00000001), and a negative
  // latency keeps its sign (-1.5s).
  struct Case {
    system_clock::time_point now;
    nanoseconds latency;
    const char* time;
    const char* latencyText;
  };
  // Moments of one second, of the one before and after, in the order a busy server meets them.
  const Case cases[] = {
      {base + nanoseconds(123456789), 1502us, "2019-07-18T15:22:00.123456789+02:00",
       "\"latency\":1502000,\"latency_human\":\"1.502ms\""},
      {base + milliseconds(500), 0ns, "2019-07-18T15:22:00.5+02:00",
       "\"latency\":0,\"latency_human\":\"0s\""},
      {base, 90s, "2019-07-18T15:22:00+02:00",
       "\"latency\":90000000000,\"latency_human\":\"1m30s\""},
      {base - nanoseconds(1), 15us, "2019-07-18T15:21:59.999999999+02:00",
       "\"latency\":15000,\"latency_human\":\"15\xC2\xB5s\""},
      {base + seconds(1) + nanoseconds(10), 999ns, "2019-07-18T15:22:01.00000001+02:00",
       "\"latency\":999,\"latency_human\":\"999ns\""},
      {base + seconds(1), -1500ms, "2019-07-18T15:22:01+02:00",
       "\"latency\":-1500000000,\"latency_human\":\"-1.5s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(accessLogLine(context, error, c.latency, c.now),
              start + c.time + middle + "no \\\"tea\\\"\"," + c.latencyText +
                  ",\"bytes_in\":12,\"bytes_out\":8}\n");
  }

  // Another zone from the same second on.
  zone.set("UTC0");
  // The second 13:22:00Z was already written above with +02:00, so any local time kept from those
  // calls would show up here.
  EXPECT_EQ(accessLogLine(context, std::nullopt, 2h, base + milliseconds(250)),
            start + "2019-07-18T13:22:00.25Z" + middle +
                "\",\"latency\":7200000000000,\"latency_human\":\"2h0m0s\","
                "\"bytes_in\":12,\"bytes_out\":8}\n");
  // The name stands in angle brackets because it holds a sign and digits; 3:30 west of UTC turns
  // 13:22 into 09:52.
  zone.set("<-0330>3:30");
  EXPECT_EQ(accessLogLine(context, std::nullopt, 2h, base + milliseconds(250)),
            start + "2019-07-18T09:52:00.25-03:30" + middle +
                "\",\"latency\":7200000000000,\"latency_human\":\"2h0m0s\","
                "\"bytes_in\":12,\"bytes_out\":8}\n");
}

// What clients send goes into the line as JSON writes it, whatever bytes it holds and wherever.
TEST(AccessLogLineTest, WritesEveryTextAsJsonDoes) {
  CapturedOutput captured;
  const Output plain = captured.output(false);
  server::ConnectionInfo connection;
  // Lengths just below, at and above 8 and 16, so that the odd byte falls at each place in a block
  // of that size and in the rest after it.
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17}) {
    for (std::size_t at = 0; at < length; ++at) {
      // An int, since an unsigned char would wrap from 255 to 0 and never end the loop.
      for (int byte = 0; byte < 256; ++byte) {
        std::string agent(length, 'a');
        agent[at] = static_cast<char>(byte);
        server::Request request;
        request.method = "GET";
        request.target = "/";
        request.headers.add("User-Agent", agent);
        Context context(request, connection, plain);
        // Expected text comes from the JSON writer itself, so the test shows that the line agrees
        // with it, not that its escaping is right. The "status" member added behind it proves that
        // the value ends where it should.
        std::string expected = ",\"user_agent\":";
        ::json::appendJsonString(expected, agent);
        expected += ",\"status\":";
        const auto line = accessLogLine(context, std::nullopt, std::chrono::nanoseconds(1),
                                        std::chrono::system_clock::now());
        ASSERT_NE(line.find(expected), std::string::npos) << length << " " << at << " " << byte;
      }
    }
  }
}

}  // namespace
}  // namespace web
