// The HTTP framework's behaviours as keys and operators see them through the real program: error
// answers, HEAD, pretty output, the bearer-token check in front of the API group, the access log,
// the start-up lines and a failed listen.

#include <gtest/gtest.h>

#include <thread>

#include "tests/wendal/wendal_fixture.h"

namespace wendal_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The answer tests compare headers and bodies exactly, so the closing newline in each text below
// is part of what must match.
constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
constexpr std::string_view kNotFound = "{\"message\":\"Not Found\"}\n";
constexpr std::string_view kMissingJwt = "{\"message\":\"missing or malformed jwt\"}\n";
constexpr std::string_view kInvalidJwt = "{\"message\":\"invalid or expired jwt\"}\n";

// Starts the program afresh for each test. The helper's own fatal assertion would only leave the
// helper; the wrapper makes SetUp fail too, and GoogleTest then skips the test body instead of
// running it against a program that is not there.
class FrameworkTest : public WendalTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startWendal()); }
};

// No row sends a token, so the 404 for "/wendal/api" shows that the token check does not reach
// above the group. A trailing slash makes another path ("/wendal/v1/ping/" is 404), while a known
// path with a method it lacks gives 405. The last row shows that error answers honour `pretty` as
// well.
TEST_F(FrameworkTest, UnknownPathsAndMethodsGetTheFrameworkAnswers) {
  const struct {
    std::string method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 404, std::string(kNotFound)},
      {"GET", "/wendal/v1/nothing", 404, std::string(kNotFound)},
      {"GET", "/wendal/v1/ping/", 404, std::string(kNotFound)},
      {"GET", "/wendal/api", 404, std::string(kNotFound)},
      {"PUT", "/wendal/v1/login", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/wendal/v1/login", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"POST", "/wendal/v1/ping", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"DELETE", "/wendal/build", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/wendal/v1/nothing?pretty", 404, "{\n  \"message\": \"Not Found\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = wendal.request(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers.get("Content-Type"), kJsonType);
  }
}

TEST_F(FrameworkTest, HeadGetsTheStatusWithoutABody) {
  RawConnection connection(wendal.port());
  // All three requests go out in one send on one connection. The two HEAD answers are read as
  // having no body, so if the program did send one, its bytes would stand where the GET answer is
  // expected and the last checks would fail.
  connection.send(WendalProcess::requestText("HEAD", "/wendal/v1/ping", "", "") +
                  WendalProcess::requestText("HEAD", "/nothing", "", "") +
                  WendalProcess::requestText("GET", "/wendal/v1/ping", "", ""));
  const auto ping = connection.readResponse(true);
  const auto missing = connection.readResponse(true);
  const auto get = connection.readResponse();
  // The reads give optional values; stop here rather than dereference an empty one below.
  ASSERT_TRUE(ping && missing && get);
  EXPECT_EQ(ping->status, 405);  // HEAD is a method of its own
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(get->status, 200);  // the same connection still works: no stray body bytes
  EXPECT_EQ(get->body, "{\"version\":\"1.0.4\",\"buildDate\":\"2019-07-18 13:22:00\"}\n");
}

TEST_F(FrameworkTest, PrettyIndentsByTwoBlanks) {
  EXPECT_EQ(wendal.get("/wendal/v1/ping?pretty").body,
            "{\n  \"version\": \"1.0.4\",\n  \"buildDate\": \"2019-07-18 13:22:00\"\n}\n");
  // The presence of the parameter counts and not its value: even `pretty=no` indents.
  EXPECT_EQ(wendal.get("/wendal/v1/ping?x=1&pretty=no").body,
            "{\n  \"version\": \"1.0.4\",\n  \"buildDate\": \"2019-07-18 13:22:00\"\n}\n");
  EXPECT_EQ(wendal.get("/wendal/v1/ping").body,
            "{\"version\":\"1.0.4\",\"buildDate\":\"2019-07-18 13:22:00\"}\n");
}

// A missing or malformed Authorization header gives 400, a token that does not verify gives 401.
// The paths tried have no route, so a good token shows itself by a 404: the request got past the
// check and then found nothing.
TEST_F(FrameworkTest, TheGroupChecksTheTokenBeforeAnythingElse) {
  const std::string good = sessionToken("key-1");
  // Claims that are valid by themselves, with an hour to run. Rows that vary only the token's
  // header, algorithm or signature use them, so that a refusal cannot come from the claims.
  const std::string claims = sessionClaims("key-1", nowSeconds() + 3600).dump();
  // The tampered row cuts a good token "h.c.s" into "h." and ".s" and puts other claims between
  // them, so the signature no longer fits. The "alg none" row ends in a dot, which leaves the
  // signature part empty. HS512 is refused although the secret is right, while an unusual `typ`
  // does no harm: only HS256 is accepted here, and `typ` is not checked.
  const struct {
    std::string name;
    std::string headerLines;
    int status;
    std::string_view body;
  } cases[] = {
      {"no header", "", 400, kMissingJwt},
      {"scheme only", "Authorization: Bearer\r\n", 400, kMissingJwt},
      {"scheme and blank", "Authorization: Bearer \r\n", 400, kMissingJwt},
      {"other scheme", "Authorization: Basic " + good + "\r\n", 400, kMissingJwt},
      {"lower-case scheme", "Authorization: bearer " + good + "\r\n", 400, kMissingJwt},
      {"garbage", bearer("not.a.token"), 401, kInvalidJwt},
      {"two parts", bearer("abc.def"), 401, kInvalidJwt},
      {"other secret", bearer(makeJwt(sessionClaims("key-1", nowSeconds() + 3600), "other")), 401,
       kInvalidJwt},
      {"HS512 with the right secret",
       bearer(makeJwt(R"({"alg":"HS512","typ":"JWT"})", claims, kTestSecret, EVP_sha512())), 401,
       kInvalidJwt},
      {"alg none",
       bearer(base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims) + "."), 401,
       kInvalidJwt},
      {"alg as a number", bearer(makeJwt(R"({"alg":1})", claims, kTestSecret)), 401, kInvalidJwt},
      {"claims not an object", bearer(makeJwt(kHs256Header, "[1,2]", kTestSecret)), 401,
       kInvalidJwt},
      {"expired", bearer(sessionToken("key-1", nowSeconds() - 5)), 401, kInvalidJwt},
      {"tampered claims",
       bearer(good.substr(0, good.find('.') + 1) +
              base64Url(sessionClaims("key-2", nowSeconds() + 3600).dump()) +
              good.substr(good.rfind('.'))),
       401, kInvalidJwt},
      {"good token", bearer(good), 404, kNotFound},
      {"good token, other typ",
       bearer(makeJwt(R"({"alg":"HS256","typ":"XYZ"})", claims, kTestSecret)), 404, kNotFound},
  };
  // An unknown path in the group, the group's own root, and the build path below the group. Each
  // must answer the rows alike, which shows that the check comes before routing.
  for (const char* target :
       {"/wendal/api/v1/nothing", "/wendal/api/v1", "/wendal/api/v1/wendal/build"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + ": " + c.name);
      const auto answer = wendal.request("GET", target, c.headerLines);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // A known route of the group with a method it lacks: 405, after the token check.
  EXPECT_EQ(wendal.request("DELETE", "/wendal/api/v1/refresh").status, 400);
  EXPECT_EQ(wendal.request("DELETE", "/wendal/api/v1/refresh", bearer(good)).status, 405);
  // The build route lies on the root only.
  EXPECT_EQ(wendal.get("/wendal/build").status, 200);
  // Checking tokens is local work: none of these requests made the program call the platform.
  EXPECT_EQ(platform.received().size(), 0u);
}

TEST_F(FrameworkTest, TokenIsGoodUpToAndIncludingItsExpirySecond) {
  // The boundary is only conclusive when the clock stays in one second for the whole request;
  // try until a request was.
  bool conclusive = false;
  for (int attempt = 0; attempt < 20 && !conclusive; ++attempt) {
    // The token expires in the very second just read, so the program must still accept it while
    // the clock shows that second.
    const std::int64_t before = nowSeconds();
    const auto answer = wendal.get("/wendal/api/v1/refresh", bearer(sessionToken("key-1", before)));
    const std::int64_t after = nowSeconds();
    // If the second turned over during the request, the program may have seen either one, so 200
    // and 401 would both be right and the attempt proves nothing.
    if (before != after) continue;
    conclusive = true;
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  // Without this the test would pass without having checked anything if no attempt stayed within
  // one second.
  EXPECT_TRUE(conclusive);
  // An expiry one second back needs no retry: the clock only moves further past it.
  const auto past =
      wendal.get("/wendal/api/v1/refresh", bearer(sessionToken("key-1", nowSeconds() - 1)));
  EXPECT_EQ(past.status, 401);
  EXPECT_EQ(past.body, kInvalidJwt);
}

TEST_F(FrameworkTest, EveryRequestWritesOneAccessLogLine) {
  // An expired token makes the request fail with 401, which fills the `error` member, and still
  // puts a real token in the request for the last check of this test.
  const std::string token = sessionToken("key-1", nowSeconds() - 5);
  wendal.request("GET", "/wendal/api/v1/refresh?pretty=1",
                 bearer(token) +
                     "X-Request-ID: req-42\r\nX-Forwarded-For: 10.1.2.3, 10.9.9.9\r\n"
                     "User-Agent: key-app/2\r\n");
  // The log line may be written after the client has its answer, so wait for it before reading the
  // output.
  ASSERT_TRUE(wendal.waitForOutputLines("\"id\":\"req-42\""));
  // The ordered type keeps members as they were written; plain `nlohmann::json` sorts them by
  // name, and the check of the order below would mean nothing.
  nlohmann::ordered_json line;
  for (const std::string& text : wendal.outputLines()) {
    if (text.find("\"id\":\"req-42\"") != std::string::npos) {
      line = nlohmann::ordered_json::parse(text);
    }
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "remote_ip", "host", "method", "uri",
                                            "user_agent", "status", "error", "latency",
                                            "latency_human", "bytes_in", "bytes_out"}));
  // Of several X-Forwarded-For entries the first one is logged.
  EXPECT_EQ(line["remote_ip"], "10.1.2.3");
  EXPECT_EQ(line["host"], "127.0.0.1");
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["uri"], "/wendal/api/v1/refresh?pretty=1");
  EXPECT_EQ(line["user_agent"], "key-app/2");
  EXPECT_EQ(line["status"], 401);
  EXPECT_EQ(line["error"], "code=401, message=invalid or expired jwt");
  EXPECT_TRUE(line["latency"].is_number_integer());
  EXPECT_TRUE(line["latency_human"].is_string());
  EXPECT_EQ(line["bytes_in"], 0);
  // The size of the body as sent, here the indented form because of `pretty=1`: 42 bytes with the
  // final newline.
  EXPECT_EQ(line["bytes_out"],
            std::string("{\n  \"message\": \"invalid or expired jwt\"\n}\n").size());

  // A request without proxy headers shows the peer; a body's length shows in bytes_in.
  wendal.postJson("/wendal/v1/login", "{}");
  ASSERT_TRUE(wendal.waitForOutputLines("\"uri\":\"/wendal/v1/login\""));
  for (const std::string& text : wendal.outputLines()) {
    if (text.find("\"uri\":\"/wendal/v1/login\"") == std::string::npos) continue;
    const auto login = nlohmann::json::parse(text);
    EXPECT_EQ(login["remote_ip"], "127.0.0.1");
    EXPECT_EQ(login["status"], 400);
    // The two bytes of "{}". That body names no key, hence the 400 and the error text below.
    EXPECT_EQ(login["bytes_in"], 2);
    EXPECT_EQ(login["error"],
              "code=400, message={KEY_ID_REQURIED key details requried during login}");
  }
  // The token went out in a request header, but the log line must not repeat it.
  EXPECT_THAT(wendal.standardOutput(), Not(HasSubstr(token)));
}

TEST_F(FrameworkTest, BannerAndStartLineNameTheAddress) {
  const std::string output = wendal.standardOutput();
  // The newline after the port keeps a longer number from matching: port 4000 must not be found in
  // "40001".
  EXPECT_THAT(
      output,
      HasSubstr("http server started on 127.0.0.1:" + std::to_string(wendal.port()) + "\n"));
  EXPECT_THAT(output, HasSubstr("HTTP server framework"));
}

TEST_F(FrameworkTest, SecondInstanceOnTheSameAddressEndsWithAFatalLine) {
  WendalProcess second;
  // A copy of the running instance's settings, changed only in the address, so that the taken port
  // is the reason for the failure.
  WendalConfig same = config;
  same.listen = "127.0.0.1:" + std::to_string(wendal.port());
  EXPECT_EQ(second.run({"-config", second.writeConfig(same), "-format", "json"}), 1);
  // Stays null when no fatal line turns up, which the assertion after the loop relies on. These
  // records come from standard output and spell the level in capitals, unlike the "fatal" records
  // on standard error.
  nlohmann::json fatal;
  for (const auto& record : second.outputRecords()) {
    if (record.value("level", "") == "FATAL") fatal = record;
  }
  ASSERT_FALSE(fatal.is_null()) << second.standardOutput();
  for (const char* member : {"time", "level", "prefix", "file", "line", "message"}) {
    EXPECT_TRUE(fatal.contains(member)) << member;
  }
  EXPECT_TRUE(fatal["line"].is_number_integer());
  EXPECT_FALSE(fatal.value("message", "").empty());
  // The first instance goes on serving.
  EXPECT_EQ(wendal.get("/wendal/v1/ping").status, 200);
}

TEST_F(FrameworkTest, GarbageOnTheSocketLeavesTheServiceAnswering) {
  // The first text needs its explicit length because it begins with a NUL byte, at which a plain
  // conversion from the literal would stop. The last one promises 100 body bytes and sends one.
  for (const std::string& bytes :
       {std::string("\x00\x01\x02garbage\r\n\r\n", 15), std::string("GET / HTTP/9.9\r\n\r\n"),
        std::string("POST /wendal/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")}) {
    RawConnection connection(wendal.port());
    connection.send(bytes);
    // Closing the sending side tells the program that no more bytes will come, so it need not wait
    // for the other 99 of the last case.
    connection.shutdownSend();
    connection.readResponse();  // an error answer or a closed connection; either is fine
  }
  EXPECT_EQ(wendal.get("/wendal/v1/ping").status, 200);
  EXPECT_TRUE(wendal.running());
}

TEST_F(FrameworkTest, ManyConnectionsAtOnceAreAllServed) {
  constexpr int kClients = 16;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed;
  // `i` is captured by value because the loop goes on changing it.
  std::vector<int> statuses(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const auto answer =
          wendal.get("/wendal/api/v1/refresh", bearer(sessionToken("key-" + std::to_string(i))));
      statuses[static_cast<std::size_t>(i)] = answer.status;
    });
  }
  // Joining comes first: until then the threads may still be writing the statuses read below.
  for (auto& client : clients) client.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace wendal_test
