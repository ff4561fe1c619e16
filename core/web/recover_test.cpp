/*
 * Sends requests whose handlers throw and checks both sides of the failure: the 500 answer the
 * client reads and the lines captured from the server's output. The first test puts the logger
 * outside the recovery middleware; the second adds neither, so the catch in Server::handle has to
 * answer.
 */
#include "core/web/recover.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/web/request_logger.h"
#include "core/web/test_fixture.h"

namespace web {
namespace {

using testing::RawConnection;
using testing::WebServerTest;

TEST_F(WebServerTest, PanicIsAnswered500LoggedAndTheServerGoesOn) {
  web_.use(requestLogger());
  web_.use(recoverPanics());
  web_.get("/panic", [](Context& c) -> Result {
    // This answer is complete when the throw comes, so the test fails if recovery leaves it in
    // place instead of discarding it.
    c.jsonBlob(200, R"({"half":"built"})");
    throw std::runtime_error("boom");
  });
  web_.get("/odd", [](Context&) -> Result { throw 42; });
  web_.get("/fine", [](Context& c) { return c.jsonBlob(200, "{}"); });
  serve();

  RawConnection connection(port());
  connection.send(requestText("GET", "/panic"));
  const auto panic = connection.readResponse();
  ASSERT_TRUE(panic);
  EXPECT_EQ(panic->status, 500);
  EXPECT_EQ(panic->body, "{\"message\":\"Internal Server Error\"}\n");

  // Both requests go out in one write on the connection that has already seen a panic, so it must
  // have stayed open and must answer in order.
  connection.send(requestText("GET", "/odd") + requestText("GET", "/fine"));
  EXPECT_EQ(connection.readResponse()->status, 500);
  EXPECT_EQ(connection.readResponse()->status, 200);

  const auto lines = captured_.lines();
  // "/panic" and "/odd" write a record and an access line each, "/fine" only an access line: 2 + 2
  // + 1 = 5.
  ASSERT_EQ(lines.size(), 5u);
  // The framework's record comes first, then the access line with the status sent.
  const auto record = nlohmann::json::parse(lines[0]);
  std::vector<std::string> keys;
  // Plain nlohmann::json sorts its keys, so the written order can only be read from ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(lines[0]);
  for (const auto& [key, unused] : ordered.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "prefix", "file", "line", "message"}));
  EXPECT_EQ(record["level"], "ERROR");
  EXPECT_EQ(record["prefix"], "web");
  EXPECT_EQ(record["file"], "recover.cpp");
  EXPECT_GT(record["line"].get<int>(), 0);
  EXPECT_EQ(record["message"], "[PANIC RECOVER] boom");

  const auto access = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(access["status"], 500);
  EXPECT_EQ(access["uri"], "/panic");

  EXPECT_EQ(nlohmann::json::parse(lines[2])["message"], "[PANIC RECOVER] exception of type int");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["status"], 500);
  EXPECT_EQ(nlohmann::json::parse(lines[4])["status"], 200);
}

TEST_F(WebServerTest, ExceptionWithoutRecoveryIsStill500) {
  web_.get("/panic", [](Context&) -> Result { throw std::logic_error("unguarded"); });
  serve();
  const auto response = send("GET", "/panic");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "{\"message\":\"Internal Server Error\"}\n");
  const auto lines = captured_.lines();
  // No request logger is added here, so the server's own record is the only line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "[PANIC] unguarded");
}

}  // namespace
}  // namespace web
