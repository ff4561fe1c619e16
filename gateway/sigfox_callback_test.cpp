#include "gateway/sigfox_callback.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/server/test_client.h"
#include "gateway/test_support.h"
#include "tests/fakes/fake_platform_iot.h"
#include "tests/fakes/fake_sigfox.h"
#include "tests/fakes/loopback_ports.h"

namespace gateway {
namespace {

using fakes::Answer;
using fakes::PlatformDevice;
using testing::LogCapture;
using testing::TestContext;

server::Request callback(std::string target, std::string body, std::string authorization = "") {
  server::Request request;
  request.method = "POST";
  request.target = std::move(target);
  request.body = std::move(body);
  if (!authorization.empty()) request.headers.add("Authorization", std::move(authorization));
  return request;
}

TEST(CallbackRoutes, SubtreesExactPathsAndLongestMatch) {
  CallbackRoutes routes;
  auto answer = [](int status) {
    return [status](const server::Request&) {
      server::Response response;
      response.status = status;
      return response;
    };
  };
  routes.add("/sigfox/", answer(1));
  routes.add("/sigfox/data", answer(2));
  routes.add("/sigfox/data/deep/", answer(3));
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/sigfox/", 1},
      {"/sigfox/error", 1},
      {"/sigfox/a/b?x=1", 1},
      {"/sigfox/data", 2},
      {"/sigfox/data?x", 2},
      {"/sigfox/data/", 1},
      {"/sigfox/datax", 1},
      {"/sigfox/data/deep/x", 3},
      {"/sigfox", 404},
      {"/other", 404},
      {"/", 404},
  };
  for (const Case& c : cases) {
    server::Request request = callback(c.target, "");
    EXPECT_EQ(routes.dispatch(request).status, c.status) << c.target;
  }
  const server::Response missing = notFound();
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(CallbackRoutes, EmptyAndDuplicateRoutesCannotBeRegistered) {
  CallbackRoutes routes;
  const CallbackRoutes::Handler handler = [](const server::Request&) { return server::Response{}; };
  EXPECT_THROW(routes.add("", handler), RouteError);
  routes.add("/a", handler);
  try {
    routes.add("/a", handler);
    FAIL() << "a second registration must fail";
  } catch (const RouteError& error) {
    EXPECT_STREQ(error.what(), "http: multiple registrations for /a");
  }
}

TEST(CallbackAnswers, SuccessErrorAndUnauthorized) {
  const server::Response success = callbackSuccess("callback handled successfully", "SUCCESS");
  EXPECT_EQ(success.status, 201);
  EXPECT_EQ(success.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(success.body, R"({"message":"callback handled successfully","code":"SUCCESS"})");
  const server::Response error =
      callbackError("device pagination error", "ERR_ORVAN_DEVICE_PAGINATION");
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.body,
            R"({"message":"device pagination error","code":"ERR_ORVAN_DEVICE_PAGINATION"})");
  const server::Response refused = unauthorizedCallback();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"message":"unauthorized callback","code":"ERR_UNAUTHORIZED"})");
}

TEST(CallbackSecret, OnlyTheExactBearerValuePasses) {
  Configuration config;
  EXPECT_TRUE(callbackAuthorized(config, callback("/x", "")));
  config.SigfoxCallbackSecret = "s3cret";
  struct Case {
    std::string header;
    bool authorized;
  };
  const std::vector<Case> cases = {
      {"Bearer s3cret", true},  {"", false},
      {"Bearer s3cre", false},  {"Bearer s3cret ", false},
      {"bearer s3cret", false}, {"s3cret", false},
      {"Basic s3cret", false},  {"Bearer  s3cret", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(callbackAuthorized(config, callback("/x", "", c.header)), c.authorized) << c.header;
  }
}

class CallbackHandlerTest : public ::testing::Test {
 protected:
  CallbackHandlerTest() : context_(testing::fakeConfiguration(platform_.url(), sigfox_.url())) {
    context_.mutableContext().sigfoxV1Base = sigfox_.url();
  }

  server::Response error(std::string body) {
    return handleSigfoxMessage(context_.get(), callback("/sigfox/error", std::move(body)));
  }
  server::Response data(std::string body) {
    return handleSigfoxDataMessage(context_.get(), callback("/sigfox/data", std::move(body)));
  }

  LogCapture log_;
  fakes::FakePlatformIot platform_;
  fakes::FakeSigfox sigfox_;
  TestContext context_;
};

TEST_F(CallbackHandlerTest, ErrorCallbackAlwaysSucceedsAndReleasesOnlyWithASource) {
  for (const std::string body : {"{}", "not json", R"({"sourceId":""})", R"({"sourceId":5})"}) {
    const server::Response answer = error(body);
    EXPECT_EQ(answer.status, 201) << body;
    EXPECT_EQ(answer.body, R"({"message":"disengage handled successfully","code":"SUCCESS"})");
  }
  EXPECT_TRUE(sigfox_.disengageV1Requests().empty());
  EXPECT_TRUE(sigfox_.disengageV2Requests().empty());
  EXPECT_EQ(log_.messages("error").size(), 2u);  // the two bodies that do not decode
}

TEST_F(CallbackHandlerTest, VersionOneReleaseWhenNoVersionIsSet) {
  EXPECT_EQ(error(R"({"sourceId":"1A/2B"})").status, 201);
  const auto releases = sigfox_.disengageV1Requests();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].method, "GET");
  EXPECT_EQ(releases[0].target, "/api/devices/1A%2F2B/disengage");
  EXPECT_EQ(releases[0].header("Authorization"), "Basic c2lnZm94LXVzZXI6c2lnZm94LXBhc3M=");
  EXPECT_EQ(releases[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(log_.count("Received message from Sigfox. SourceId: [1A/2B]"), 1u);
  EXPECT_EQ(log_.count("Successfully disengaged sequence number for Sigfox device [1A/2B]"), 1u);

  sigfox_.setDisengageV1Answer(Answer{500, "no"});
  error(R"({"sourceId":"1A2B"})");
  EXPECT_EQ(log_.count("Could NOT disengage sequence number for Sigfox device [1A2B]"), 1u);
}

TEST_F(CallbackHandlerTest, AnyVersionTextSelectsVersionTwo) {
  context_.config().SigfoxVersion = "v1";
  error(R"({"sourceId":"1A2B"})");
  const auto releases = sigfox_.disengageV2Requests();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].method, "POST");
  EXPECT_EQ(releases[0].target, "/devices/1A2B/disengage");
  EXPECT_EQ(releases[0].body, "");
  EXPECT_EQ(releases[0].header("Authorization"), "Basic c2lnZm94LXVzZXI6c2lnZm94LXBhc3M=");
  EXPECT_EQ(log_.count("v2 - Successfully disengaged sequence number for Sigfox device [1A2B]"),
            1u);
  EXPECT_TRUE(sigfox_.disengageV1Requests().empty());
}

TEST_F(CallbackHandlerTest, VersionTwoFailureLogsTheErrorReply) {
  context_.config().SigfoxVersion = "v2";
  sigfox_.setDisengageV2Answer(Answer{400, R"({"message":"bad","errors":[{"type":"body",)"
                                           R"("field":"id","message":"unknown"}]})"});
  error(R"({"sourceId":"D1"})");
  const nlohmann::json failure =
      log_.find("Could NOT disengage sequence number for Sigfox device [D1]");
  EXPECT_EQ(failure["module"], "sigfox");
  EXPECT_EQ(failure["deviceID"], "D1");
  EXPECT_EQ(log_.find("Error message [bad]")["module"], "register");
  EXPECT_EQ(log_.count("Sub-error [Error of [body] on [id]. [unknown]]"), 1u);

  LogCapture emptyReply;
  sigfox_.setDisengageV2Answer(Answer{200, ""});
  error(R"({"sourceId":"D2"})");
  const std::vector<std::string> errors = emptyReply.messages("error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "Could NOT disengage sequence number for Sigfox device [D2]");
  EXPECT_TRUE(errors[1].starts_with("Could not unmarshal error response ||. "));
  EXPECT_EQ(errors[2], "Error message []");
}

TEST_F(CallbackHandlerTest, DataCallbackForAKnownDevicePostsItsFrames) {
  PlatformDevice known;
  known.id = 9;
  known.euid = "AB CD";
  known.pac = "P";
  platform_.setRegisteredDevices({known});
  const server::Response answer =
      data(R"({"device":"AB CD","data":"000511","time":1700000001,"snr":"7.5"})");
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, R"({"message":"callback handled successfully","code":"SUCCESS"})");
  const auto lookups = platform_.lookupRequests();
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].target, "/orvanservice/iot/device?euid=AB+CD&offset=0&limit=1");
  EXPECT_EQ(lookups[0].header("Cache-Control"), "no-cache");
  const std::vector<std::string> frames = platform_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(
      frames[0].ends_with(R"("meta_info":{"serial":"AB CD","device_type":"Sigfox",)"
                          R"("message_type":"Alert Frame","received":"1700000001","snr":7.5}})"))
      << frames[0];
  EXPECT_EQ(log_.count("Sigfox device message: [{AB CD 000511 1700000001 7.5}]"), 1u);
  EXPECT_EQ(
      log_.count("Sigfox data callback for [AB CD] received on [1700000001] value: [000511]."), 1u);
}

TEST_F(CallbackHandlerTest, DataCallbackForAnUnknownDeviceOrABadListPostsNothing) {
  for (const std::string& lookup : {fakes::platformEnvelope(fakes::platformPage({}, 1, 0)),
                                    std::string(R"({"result":{"list":null}})"),
                                    std::string(R"({"result":{"list":[{"DeviceId":"x"}]}})")}) {
    LogCapture log;
    platform_.setLookupAnswers({Answer{200, lookup}});
    EXPECT_EQ(data(R"({"device":"NOPE","data":"000511","time":1})").status, 201);
    EXPECT_EQ(
        log.find("Data callback received on a device [NOPE] that does NOT exist on this Orvan.")
            ["module"],
        "sigfox-orvan");
  }
  EXPECT_TRUE(platform_.frames().empty());
}

TEST_F(CallbackHandlerTest, DataCallbackBodyThatIsNotJsonGoesOnWithEmptyMembers) {
  EXPECT_EQ(data("{{{").status, 201);
  EXPECT_EQ(log_.messages("error").size(), 1u);
  const auto lookups = platform_.lookupRequests();
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].target, "/orvanservice/iot/device?euid=&offset=0&limit=1");
}

TEST_F(CallbackHandlerTest, RefusedFramesStillAnswerSuccess) {
  PlatformDevice known;
  known.euid = "K";
  platform_.setRegisteredDevices({known});
  platform_.setUpdateAnswer(Answer{500, "refused"});
  EXPECT_EQ(data(R"({"device":"K","data":"03051164172D","time":1})").status, 201);
  EXPECT_EQ(platform_.frames().size(), 2u);
}

TEST_F(CallbackHandlerTest, LookupFailuresAnswer500) {
  struct Case {
    Answer lookup;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Answer::cutBody(200, R"({"result":{"list":[]}})", 5),
       R"({"message":"could not read device response","code":"ERR_ORVAN_DEVICE_READ_ERROR"})"},
      {Answer{200, "<html>"},
       R"({"message":"could not unmarshal orvan device response","code":"ERR_ORVAN_DEVICE_RESPONSE_INVALID"})"},
      {Answer{200, R"({"result":null})"},
       R"({"message":"device pagination error","code":"ERR_ORVAN_DEVICE_PAGINATION"})"},
  };
  for (const Case& c : cases) {
    platform_.setLookupAnswers({c.lookup});
    const server::Response answer = data(R"({"device":"K","data":"000511","time":1})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, c.body);
  }
  context_.config().OrvanURL = "http://127.0.0.1:1";
  const server::Response refused = data(R"({"device":"K","data":"000511","time":1})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            R"({"message":"orvan device request failed","code":"ERR_ORVAN_DEVICE_REQ_FAILED"})");
  EXPECT_TRUE(platform_.frames().empty());
}

TEST_F(CallbackHandlerTest, ListenerServesBothRoutesBehindTheSecret) {
  context_.config().IOTPort = "127.0.0.1:0";
  context_.config().SigfoxCallbackSecret = "topsecret";
  std::unique_ptr<server::HttpServer> listener = startCallbackServer(context_.get());
  listener->start();
  const std::string body = R"({"sourceId":"D1"})";
  auto post = [&](std::string_view path, std::string_view authorization) {
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
    if (!authorization.empty()) request += "Authorization: " + std::string(authorization) + "\r\n";
    request +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return server::testing::exchange(listener->port(), request);
  };
  const auto refused = post("/sigfox/error", "Bearer wrong");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"message":"unauthorized callback","code":"ERR_UNAUTHORIZED"})");
  const auto refusedData = post("/sigfox/data", "");
  ASSERT_TRUE(refusedData);
  EXPECT_EQ(refusedData->status, 401);
  EXPECT_TRUE(sigfox_.disengageV1Requests().empty());
  EXPECT_TRUE(platform_.lookupRequests().empty());

  const auto accepted = post("/sigfox/error", "Bearer topsecret");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 201);
  EXPECT_EQ(sigfox_.disengageV1Requests().size(), 1u);
  const auto missing = post("/sigfox/error/more", "Bearer topsecret");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(log_.contains("topsecret"));
  listener->stop();
}

TEST_F(CallbackHandlerTest, HostileBodiesGetAnAnswerAndTheListenerKeepsServing) {
  context_.config().IOTPort = "127.0.0.1:0";
  // Room for the 8 MiB body below: these bodies are meant to reach the handlers.
  context_.config().BodyLimit = 16 * 1024 * 1024;
  std::unique_ptr<server::HttpServer> listener = startCallbackServer(context_.get());
  listener->start();
  auto post = [&](std::string_view path, const std::string& body) {
    const std::string request =
        "POST " + std::string(path) +
        " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    return server::testing::exchange(listener->port(), request);
  };
  const std::vector<std::string> bodies = {
      std::string(100000, '['),
      R"({"device":)" + std::string(400, '[') + std::string(400, ']') + "}",
      R"({"sourceId":")" + std::string(8 * 1024 * 1024, 'A') + R"("})",
      std::string("\xff\xfe\x00garbage", 10),
      "",
  };
  for (const std::string& body : bodies) {
    const auto error = post("/sigfox/error", body);
    ASSERT_TRUE(error) << body.substr(0, 20);
    EXPECT_EQ(error->status, 201);
    const auto data = post("/sigfox/data", body);
    ASSERT_TRUE(data) << body.substr(0, 20);
    EXPECT_EQ(data->status, 201);
  }
  EXPECT_TRUE(platform_.frames().empty());
  listener->stop();
}

TEST_F(CallbackHandlerTest, RoutesThatCannotBeRegisteredStopTheListener) {
  context_.config().IOTPort = "127.0.0.1:0";
  context_.config().SigfoxRoute = "";
  EXPECT_THROW(startCallbackServer(context_.get()), RouteError);
  context_.config().SigfoxRoute = "/same";
  context_.config().SigfoxDataRoute = "/same";
  EXPECT_THROW(startCallbackServer(context_.get()), RouteError);
  context_.config().SigfoxDataRoute = "/data";
  context_.config().IOTPort = "127.0.0.1:99999";
  EXPECT_THROW(startCallbackServer(context_.get()), server::ListenError);
}

TEST(CallbackServerOptions, TakeTheSettingsOrTheirDefaults) {
  Configuration config;
  config.BodyLimit = 1000;
  config.HeaderTimeoutSeconds = 1;
  config.BodyTimeoutSeconds = 2;
  config.SendTimeoutSeconds = 3;
  config.IdleTimeoutSeconds = -4;  // 0 or less: the default
  const server::ServerOptions set = callbackServerOptions(config);
  EXPECT_EQ(set.bodyLimit, 1000u);
  EXPECT_EQ(set.headerTimeout, std::chrono::seconds(1));
  EXPECT_EQ(set.bodyTimeout, std::chrono::seconds(2));
  EXPECT_EQ(set.sendTimeout, std::chrono::seconds(3));
  EXPECT_EQ(set.idleTimeout, std::chrono::seconds(180));
  EXPECT_EQ(set.maxConnections, 0u);  // derived by the server

  const server::ServerOptions defaults = callbackServerOptions(Configuration{});
  EXPECT_EQ(defaults.bodyLimit, 1024u * 1024u);
  EXPECT_EQ(defaults.headerTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.bodyTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.sendTimeout, std::chrono::seconds(60));
}

TEST(CallbackServerOptions, RefusalsAreOneWarnRecord) {
  LogCapture log;
  const server::ServerOptions options = callbackServerOptions(Configuration{});
  ASSERT_TRUE(options.reportRefused);
  options.reportRefused(17, 44);
  const std::vector<nlohmann::json> records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["module"], "sigfox");
  EXPECT_EQ(records[0]["message"],
            "Refused callback connections above the limit. [17 refused, at most 44 at once]");
}

TEST_F(CallbackHandlerTest, AStoppedListenerReturnsInsteadOfEndingTheProcess) {
  // The system picks the port; the one this process listens on beside the fakes' is the
  // listener's.
  context_.config().IOTPort = "127.0.0.1:0";
  const std::vector<unsigned short> fakesPorts = fakes::listeningPorts(::getpid());
  CallbackListener listener;
  std::thread serving([&] { ListenSigfoxData(context_.get(), listener); });
  const auto listening =
      fakes::waitForListeningPort(::getpid(), std::chrono::seconds(10), fakesPorts);
  if (!listening) {
    listener.requestStop();
    serving.join();
  }
  ASSERT_TRUE(listening) << "the listener did not start";
  const unsigned short port = *listening;
  // Once a callback is answered, the listener serves.
  ASSERT_TRUE(fakes::waitUntil(
      [&] {
        try {
          const auto answer = server::testing::exchange(
              port, "POST /sigfox/error HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
          return answer && answer->status == 201;
        } catch (const std::exception&) {
          return false;  // not listening yet
        }
      },
      std::chrono::seconds(10)));
  listener.requestStop();
  serving.join();
  EXPECT_EQ(listener.drain(std::chrono::seconds(1)), 0u);
  EXPECT_FALSE(log_.contains("Could not start Sigfox callback."));

  // Asked to stop before it started, a listener never serves.
  CallbackListener early;
  early.requestStop();
  ListenSigfoxData(context_.get(), early);
  EXPECT_EQ(early.drain(std::chrono::seconds(1)), 0u);
}

}  // namespace
}  // namespace gateway
