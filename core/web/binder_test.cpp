/*
 * Checks how a request body becomes a record or a refusal, at two levels. The BinderTest cases
 * call bind directly on a Context built in memory, which makes the exact status and message easy
 * to compare. The BinderServerTest cases send bodies to a running server, where size, nesting
 * depth and the written response matter.
 */
#include "core/web/binder.h"

#include <gtest/gtest.h>

#include "core/http/curl_exchange.h"
#include "core/web/test_fixture.h"

namespace web {
namespace {

// The record the tests decode into; jsonMembers ties the JSON names to the fields, so the error
// text names "rfId" and not RfID.
struct Event {
  std::string KeyID;
  std::int64_t RfID = 0;
  std::string Data;
  static constexpr auto jsonMembers() {
    return std::tuple{::json::member("keyId", &Event::KeyID), ::json::member("rfId", &Event::RfID),
                      ::json::member("data", &Event::Data)};
  }
};

// Keeps the record next to the result, because a refused body may still have filled some of its
// fields.
struct Bound {
  Result result;
  Event event;
};

Bound bindBody(std::string_view contentType, std::string_view body, bool chunked = false) {
  server::Request request;
  request.method = "POST";
  request.target = "/events";
  if (!contentType.empty()) request.headers.add("Content-Type", std::string(contentType));
  request.body = std::string(body);
  request.chunked = chunked;
  // A chunked request carries no content length, so the field is left untouched for it.
  if (!chunked) request.contentLength = body.size();
  server::ConnectionInfo connection;
  // Discards anything written: bind only reads the request and returns its refusal.
  const Output output{[](std::string_view) {}, false};
  Context context(request, connection, output);
  Bound bound;
  bound.result = bind(context, bound.event);
  return bound;
}

TEST(BinderTest, DecodesJsonBodies) {
  const auto bound = bindBody("application/json; charset=UTF-8",
                              R"({"keyId":"k1","rfId":7,"data":"d"} trailing is ignored)");
  // The message after << is evaluated only when the check fails, that is when there is a result to
  // read the text from.
  EXPECT_FALSE(bound.result) << bound.result->text();
  EXPECT_EQ(bound.event.KeyID, "k1");
  EXPECT_EQ(bound.event.RfID, 7);
  EXPECT_EQ(bound.event.Data, "d");
}

TEST(BinderTest, RefusalsAreHttpErrors) {
  struct Case {
    const char* name;
    const char* contentType;
    std::string body;
    bool chunked;
    int status;
    std::string message;
  };
  // Offsets count the bytes read so far. In the type error the string "12" ends at byte 24, and in
  // the syntax error the "x" is byte 10. The empty body appears twice: with a known length it is
  // refused before decoding, chunked it comes back as the decoder's "EOF".
  const Case cases[] = {
      {"empty", "application/json", "", false, 400, "Request body can't be empty"},
      {"empty without type", "", "", false, 400, "Request body can't be empty"},
      {"empty chunked", "application/json", "", true, 400, "EOF"},
      {"text", "text/plain", "{}", false, 415, "Unsupported Media Type"},
      {"no type", "", "{}", false, 415, "Unsupported Media Type"},
      {"xml", "application/xml", "<a/>", false, 415, "Unsupported Media Type"},
      {"text xml", "text/xml", "<a/>", false, 415, "Unsupported Media Type"},
      {"form", "application/x-www-form-urlencoded", "keyId=k", false, 415,
       "Unsupported Media Type"},
      {"multipart", "multipart/form-data; boundary=x", "--x--", false, 415,
       "Unsupported Media Type"},
      {"type error", "application/json", R"({"keyId":"k","rfId":"12"})", false, 400,
       "Unmarshal type error: expected=int64, got=string, field=rfId, offset=24"},
      {"syntax error", "application/json", R"({"keyId":x})", false, 400,
       "Syntax error: offset=10, error=invalid character 'x' looking for beginning of value"},
      {"cut off", "application/json", R"({"keyId":"k")", false, 400, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bound = bindBody(c.contentType, c.body, c.chunked);
    // Both this and the null check below must stop the test, since the lines after them
    // dereference what was checked.
    ASSERT_TRUE(bound.result);
    const HttpError* error = bound.result->http();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->status(), c.status);
    EXPECT_EQ(error->message(), c.message);
  }
}

// A type error does not end the decoding: "data" comes after the bad "rfId" and is filled all the
// same. Callers must therefore not take a partly filled record for a success.
TEST(BinderTest, TypeErrorStillFillsTheOtherMembers) {
  const auto bound = bindBody("application/json", R"({"keyId":"k","rfId":"12","data":"d"})");
  ASSERT_TRUE(bound.result);
  EXPECT_EQ(bound.event.KeyID, "k");
  EXPECT_EQ(bound.event.Data, "d");
}

// The handler answers with the size of the decoded data, so a test can tell that the body arrived
// whole without sending it back.
class BinderServerTest : public testing::WebServerTest {
 protected:
  BinderServerTest() {
    web_.post("/events", [](Context& c) -> Result {
      Event event;
      if (Result refused = bind(c, event)) return refused;
      return c.jsonBlob(200, "{\"size\":" + std::to_string(event.Data.size()) + "}");
    });
    serve();
  }
};

// The 5 MiB of data must come through uncut: 5 * 1024 * 1024 is the 5242880 in the expected
// answer.
TEST_F(BinderServerTest, TakesLargeBodies) {
  const std::string data(5 * 1024 * 1024, 'x');
  http::CurlExchange exchange;
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port()) + "/events";
  // libcurl by itself announces large HTTP/1.1 posts with "Expect: 100-continue"; here that header
  // is given an empty value.
  request.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
  request.body = R"({"keyId":"k","rfId":1,"data":")" + data + "\"}";
  const auto result = exchange.perform(request);
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "{\"size\":5242880}\n");
}

TEST_F(BinderServerTest, DeepNestingIsRefusedOnASmallStack) {
  // Connection threads have small stacks; a deeply nested body must not overflow them.
  const std::string body = std::string(200000, '[') + std::string(200000, ']');
  const auto response = send("POST", "/events", "Content-Type: application/json\r\n", body);
  EXPECT_EQ(response.status, 400);
  // A stack overflow would have ended the whole process, so a normal request afterwards shows that
  // the server is still running.
  EXPECT_EQ(send("POST", "/events", "Content-Type: application/json\r\n", R"({"data":"ab"})").body,
            "{\"size\":2}\n");
}

// The same refusals as seen by a client: the HttpError's message arrives as a JSON object followed
// by a newline.
TEST_F(BinderServerTest, EmptyAndForeignBodiesOverTheWire) {
  auto response = send("POST", "/events", "Content-Type: application/json\r\n");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "{\"message\":\"Request body can't be empty\"}\n");
  response = send("POST", "/events", "Content-Type: text/plain\r\n", "hello");
  EXPECT_EQ(response.status, 415);
  EXPECT_EQ(response.body, "{\"message\":\"Unsupported Media Type\"}\n");
}

}  // namespace
}  // namespace web
