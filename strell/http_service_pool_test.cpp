#include "strell/http_service_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/log/log.h"
#include "strell/basic_authentication.h"
#include "tests/fakes/fake_peer.h"
#include "tests/fakes/loopback_ports.h"

namespace strell {
namespace {

using fakes::Answer;
using fakes::FakePeer;
using namespace std::chrono_literals;

// Captures the pool's log records as parsed JSON objects.
class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Debug) {
    logging::configure(level, logging::Form::Json, level == logging::Level::Debug ? "" : "test");
    logging::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(nlohmann::json::parse(line));
    });
  }
  ~LogCapture() {
    discardLogs();
    logging::resetForTesting();
  }
  // Keeps the records of tests that do not look at them off standard error.
  static void discardLogs() {
    logging::setSinkForTesting([](std::string_view) {});
  }

  // The records of `level` ("debug", "error"), in order.
  std::vector<nlohmann::json> records(std::string_view level) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& line : lines_) {
      // A record without a level counts as "" and is passed over instead of throwing.
      if (line.value("level", "") == level) found.push_back(line);
    }
    return found;
  }
  std::vector<std::string> messages(std::string_view level) const {
    std::vector<std::string> texts;
    for (const nlohmann::json& record : records(level))
      texts.push_back(record.value("message", ""));
    return texts;
  }
  std::vector<nlohmann::json> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> lines_;
};

class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { LogCapture::discardLogs(); }
};
// The initialiser runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object and deletes it.
const auto* const quietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// The default of one worker makes requests run one after another and fixes the worker ID in log
// records at 1.
HttpSettings settingsFor(const FakePeer& peer, std::int64_t max = 1) {
  HttpSettings settings;
  settings.URL = peer.url();
  settings.Username = "user";
  settings.Password = "pass";
  settings.Max = max;
  settings.Timeout = 10s;
  return settings;
}

std::shared_ptr<HttpServicePool> makePool(HttpSettings settings,
                                          std::shared_ptr<ILoginProvider> provider = nullptr) {
  CreatedPool created = CreateHttpServicePool(std::move(settings), std::move(provider));
  // An ASSERT macro cannot be used in a function that returns a value, so a failure is noted here
  // and the pool is still returned.
  EXPECT_TRUE(created.error.empty());
  return created.pool;
}

// A basic provider that notes each call the pool makes of it.
class RecordingProvider : public BasicAuthentication {
 public:
  bool Authenticated() override {
    calls.push_back("Authenticated");
    return BasicAuthentication::Authenticated();
  }
  bool Login(const std::string& username, const std::string& password) override {
    calls.push_back("Login");
    return BasicAuthentication::Login(username, password);
  }
  void Unauthorized() override {
    calls.push_back("Unauthorized");
    BasicAuthentication::Unauthorized();
  }
  void UpdateRequest(http::Request& request) override {
    calls.push_back("UpdateRequest");
    BasicAuthentication::UpdateRequest(request);
  }
  std::size_t count(std::string_view call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  std::vector<std::string> calls;  // guarded by the pool's lock; read once calls are done
};

// Waits until `condition` holds; false when ten seconds pass first.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    // The deadline is looked at only after the condition has failed, so the condition is tested at
    // least once, and a success is never turned into a time-out.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HttpServicePool, TurnsEachStatusIntoItsReply) {
  enum class Kind { Web, Error };
  struct Case {
    int status;
    Kind kind;
    const char* errorMessage;  // the one error record, or nullptr for none
  };
  // The rows sit on the edges of the rule: 210 is the last status that gives a WebResponse and 211
  // the first that gives a ServiceError. 404 and 401 are the exceptions above that range. The pool
  // has no provider here, so the 401 is returned at once instead of being retried, yet it still
  // leaves an error record.
  const std::vector<Case> cases = {
      {200, Kind::Web, nullptr},
      {201, Kind::Web, nullptr},
      {210, Kind::Web, nullptr},
      {211, Kind::Error, "Response to [{url}] NOT successful. Response body [body {status}]"},
      {400, Kind::Error, "Response to [{url}] NOT successful. Response body [body {status}]"},
      {404, Kind::Web, nullptr},
      {500, Kind::Error, "Response to [{url}] NOT successful. Response body [body {status}]"},
      {401, Kind::Web,
       "Unauthorized response received. Invalidating loginProvider if present. [{url}] - Response "
       "body [body {status}]"},
  };
  FakePeer peer;
  for (const Case& c : cases) {
    // Sending X-Reply twice checks that repeated header lines end up under one name, with both
    // values in order of arrival.
    peer.on("GET", "/s/" + std::to_string(c.status),
            Answer{.status = c.status,
                   .body = "body " + std::to_string(c.status),
                   .headers = {{"X-Reply", "a"}, {"X-Reply", "b"}}});
  }
  auto pool = makePool(settingsFor(peer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new capture for each case keeps the records of earlier statuses out of the counts below.
    LogCapture log;
    const std::string path = "/s/" + std::to_string(c.status);
    // The query is sent to the peer but must not show up in the log: the expected messages below
    // are built from `path` alone, and the last loop of the test checks that the peer did receive
    // it.
    const auto reply = pool->Get(path + "?apikey=secret");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Code(), c.status);
    EXPECT_EQ(reply->Body(), "body " + std::to_string(c.status));
    ASSERT_NE(reply->Header().find("x-reply"), nullptr);
    EXPECT_EQ(*reply->Header().find("X-Reply"), (std::vector<std::string>{"a", "b"}));
    if (c.kind == Kind::Web) {
      EXPECT_NE(dynamic_cast<const WebResponse*>(reply.get()), nullptr);
    } else {
      const auto* error = dynamic_cast<const ServiceError*>(reply.get());
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->Error(), "Exception (" + std::to_string(c.status) + ") Body: body " +
                                    std::to_string(c.status));
    }
    const auto errors = log.records("error");
    if (c.errorMessage == nullptr) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      std::string expected = c.errorMessage;
      // 5 and 8 are the lengths of the two markers. For status 500 the text becomes "Response to
      // [<peer>/s/500] NOT successful. Response body [body 500]".
      expected.replace(expected.find("{url}"), 5, peer.url() + path);
      expected.replace(expected.find("{status}"), 8, std::to_string(c.status));
      EXPECT_EQ(errors[0]["message"], expected);
      EXPECT_EQ(errors[0]["module"], "http-service-pool");
      EXPECT_EQ(errors[0]["queskWorkerID"], 1);
    }
    if (c.status == 404) {
      // The whole list is compared, so one more debug record during this call would fail the case.
      EXPECT_EQ(log.messages("debug"),
                std::vector<std::string>{"1 - Resource @ [" + peer.url() + path + "] not found"});
    }
  }
  for (const auto& request : peer.requests()) EXPECT_EQ(request.query, "apikey=secret");
}

TEST(HttpServicePool, RenewsTheLoginAfterOne401) {
  FakePeer peer;
  // The peer gives these answers in turn, so the first attempt gets the 401 and the retry the 200.
  peer.on("GET", "/secured", std::vector<Answer>{{401, "expired"}, {200, "second"}});
  auto provider = std::make_shared<RecordingProvider>();
  auto pool = makePool(settingsFor(peer), provider);
  LogCapture log;
  const auto reply = pool->Get("/secured");
  EXPECT_EQ(reply->Code(), 200);
  EXPECT_EQ(reply->Body(), "second");
  // The 401 is logged even though the caller sees only the final 200.
  EXPECT_EQ(log.records("error").size(), 1u);
  // Each attempt passes the login gate: Authenticated is asked once before the lock and once under
  // it, then Login and UpdateRequest follow. Unauthorized, between the two rounds, drops the
  // login, which is why the second round has to log in again.
  EXPECT_EQ(provider->calls,
            (std::vector<std::string>{"Authenticated", "Authenticated", "Login", "UpdateRequest",
                                      "Unauthorized", "Authenticated", "Authenticated", "Login",
                                      "UpdateRequest"}));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // Comparing the full list of values also shows that the retry carries the header once, not a
    // second copy added to the first.
    EXPECT_EQ(request.headerValues("Authorization"),
              std::vector<std::string>{"Basic dXNlcjpwYXNz"});
  }
}

TEST(HttpServicePool, GivesUpAfterThree401s) {
  FakePeer peer;
  // The fourth answer is a trap: a pool that tried once more would return 200 "never" instead of
  // the third 401.
  peer.on("POST", "/secured",
          std::vector<Answer>{{401, "one"}, {401, "two"}, {401, "three"}, {200, "never"}});
  auto provider = std::make_shared<RecordingProvider>();
  auto pool = makePool(settingsFor(peer), provider);
  LogCapture log;
  const auto reply = pool->Post("/secured", std::string("{}"));
  EXPECT_NE(dynamic_cast<const WebResponse*>(reply.get()), nullptr);
  EXPECT_EQ(reply->Code(), 401);
  EXPECT_EQ(reply->Body(), "three");
  EXPECT_EQ(log.records("error").size(), 3u);
  // The provider is told about a 401 only when another attempt follows. Three attempts therefore
  // mean three logins but two invalidations, because the last 401 goes straight to the caller.
  EXPECT_EQ(provider->count("Unauthorized"), 2u);
  EXPECT_EQ(provider->count("Login"), 3u);
  EXPECT_EQ(peer.requestCount(), 3u);
  // The body must survive every attempt; a retry that had used it up would send an empty one.
  for (const auto& request : peer.requests()) EXPECT_EQ(request.body, "{}");
}

TEST(HttpServicePool, LogsInOnceAndThenOnlyStampsRequests) {
  FakePeer peer;
  peer.on("GET", "/a", Answer{200, "ok"});
  auto provider = std::make_shared<RecordingProvider>();
  LogCapture log;
  auto pool = makePool(settingsFor(peer), provider);
  pool->Get("/a");
  pool->Get("/a");
  EXPECT_EQ(provider->count("Login"), 1u);
  const auto messages = log.messages("debug");
  // The second call finds the login at the gate's first question, so it neither logs this message
  // nor calls Login again.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "1 - Login required for this pool. Attempting now."),
            1);
}

// Answers "no login" once, as if another worker logged in between the gate's two questions.
class LoginRacedProvider : public RecordingProvider {
 public:
  bool Authenticated() override {
    calls.push_back("Authenticated");
    // The base class is not consulted: the first question gives 1 > 1, false, and the second 2 >
    // 1, true.
    return ++asked > 1;
  }
  int asked = 0;
};

TEST(HttpServicePool, TheLoginGateAsksAgainUnderTheLock) {
  FakePeer peer;
  auto provider = std::make_shared<LoginRacedProvider>();
  LogCapture log;
  auto pool = makePool(settingsFor(peer), provider);
  pool->Get("/a");
  // Login is missing from the list because the second question, asked under the lock, already
  // finds a login. Without that second question a worker would log in again after another had just
  // done so.
  EXPECT_EQ(provider->calls,
            (std::vector<std::string>{"Authenticated", "Authenticated", "UpdateRequest"}));
  auto messages = log.messages("debug");
  // Drops the start-up records, which do not begin with the worker prefix and would otherwise
  // upset the exact comparison.
  messages.erase(std::remove_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return !m.starts_with("1 - "); }),
                 messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{"1 - Login required for this pool. Attempting now.",
                                      "1 - Already authenticated. We can continue.",
                                      "1 - Resource @ [" + peer.url() + "/a] not found"}));
}

// A basic provider whose Login or UpdateRequest throws what the test sets, once.
class ThrowingProvider : public BasicAuthentication {
 public:
  enum class Where { Login, UpdateRequest };
  bool Login(const std::string& username, const std::string& password) override {
    if (where == Where::Login) throwOnce();
    return BasicAuthentication::Login(username, password);
  }
  void UpdateRequest(http::Request& request) override {
    if (where == Where::UpdateRequest) throwOnce();
    BasicAuthentication::UpdateRequest(request);
  }
  std::function<void()> toThrow;  // guarded by the pool's lock
  Where where = Where::Login;

 private:
  void throwOnce() {
    if (!toThrow) return;
    auto thrower = std::move(toThrow);
    toThrow = nullptr;
    thrower();
  }
};

// An exception while a worker serves a request is that call's failure, and the worker serves on.
TEST(HttpServicePool, AnExceptionInARequestGives514AndTheWorkerServesOn) {
  const struct {
    const char* name;
    ThrowingProvider::Where where;
    std::function<void()> thrower;
    const char* text;  // what the error record says of the exception
  } cases[] = {
      {"runtime_error in Login", ThrowingProvider::Where::Login,
       [] { throw std::runtime_error("login store unreachable"); }, "login store unreachable"},
      {"bad_alloc in UpdateRequest", ThrowingProvider::Where::UpdateRequest,
       [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"an int in UpdateRequest", ThrowingProvider::Where::UpdateRequest, [] { throw 42; },
       "unknown exception"},
  };
  FakePeer peer;
  peer.on("GET", "/a", Answer{200, "fine"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<ThrowingProvider>();
    provider->where = c.where;
    provider->toThrow = c.thrower;
    auto pool = makePool(settingsFor(peer), provider);  // one worker: the same one serves on
    LogCapture log;
    const auto reply = pool->Get("/a?token=secret");
    const auto* error = dynamic_cast<const ServiceError*>(reply.get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Code(), 514);
    EXPECT_TRUE(error->Body().empty());
    EXPECT_TRUE(error->Header().empty());
    const auto errors = log.records("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"],
              "Request to [" + peer.url() + "/a] failed with an exception. [" + c.text + "]");
    EXPECT_EQ(errors[0]["module"], "http-service-pool");
    EXPECT_EQ(errors[0]["queskWorkerID"], 1);

    const auto next = pool->Get("/a");
    EXPECT_EQ(next->Code(), 200);
    EXPECT_EQ(next->Body(), "fine");
  }
}

TEST(HttpServicePool, ARefusedConnectionGives514) {
  const fakes::RefusingPort refusing;
  HttpSettings settings;
  settings.URL = refusing.url();
  settings.Timeout = 10s;
  auto pool = makePool(settings);
  LogCapture log;
  const auto reply = pool->Get("/x?token=secret");
  const auto* error = dynamic_cast<const ServiceError*>(reply.get());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Code(), 514);
  EXPECT_TRUE(error->Body().empty());
  EXPECT_TRUE(error->Header().empty());
  EXPECT_EQ(error->Error(), "Exception (514) Body: ");
  const auto errors = log.records("error");
  ASSERT_EQ(errors.size(), 1u);
  const std::string message = errors[0]["message"];
  EXPECT_TRUE(
      message.starts_with("Could not 'do' request @ [get]. [Get \"" + settings.URL + "/x\": "))
      << message;
  EXPECT_EQ(message.find("secret"), std::string::npos);
  EXPECT_EQ(errors[0]["queskWorkerID"], 1);
}

// Credentials written into the base URL go out as libcurl sends them, but no record shows them:
// neither the answers' records, nor a failed send's, nor a failed build's.
TEST(HttpServicePool, RecordsNeverShowTheCredentialsOfTheUrl) {
  FakePeer peer;
  peer.on("GET", "/denied", Answer{401, "denied"});
  peer.on("GET", "/failing", Answer{500, "trouble"});
  const auto withCredentials = [](unsigned short port) {
    return "http://user:secret@127.0.0.1:" + std::to_string(port);
  };
  HttpSettings settings = settingsFor(peer);
  settings.URL = withCredentials(peer.port());
  const fakes::RefusingPort refusing;
  HttpSettings refused = settings;
  refused.URL = withCredentials(refusing.port());
  HttpSettings malformed = settings;
  malformed.URL = "http://user:secret@[::1";

  LogCapture log;
  auto pool = makePool(settings);
  EXPECT_EQ(pool->Get("/denied?q=1")->Code(), 401);
  EXPECT_EQ(pool->Get("/missing")->Code(), 404);
  EXPECT_EQ(pool->Get("/failing")->Code(), 500);
  EXPECT_EQ(makePool(refused)->Get("/x")->Code(), 514);
  EXPECT_EQ(makePool(malformed)->Get("/x")->Code(), 513);

  const std::string shown = peer.url();
  const auto messages = log.messages("error");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0],
            "Unauthorized response received. Invalidating loginProvider if present. [" + shown +
                "/denied] - Response body [denied]");
  EXPECT_EQ(messages[1],
            "Response to [" + shown + "/failing] NOT successful. Response body [trouble]");
  EXPECT_TRUE(messages[2].starts_with("Could not 'do' request @ [get]. [Get \"http://127.0.0.1:"))
      << messages[2];
  EXPECT_TRUE(messages[3].starts_with("Could not create GET request. [parse \"http://[::1/x\": "))
      << messages[3];
  const auto debug = log.messages("debug");
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "1 - Resource @ [" + shown + "/missing] not found"),
      debug.end());
  for (const nlohmann::json& record : log.all()) {
    const std::string line = record.dump();
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("user:"), std::string::npos) << line;
  }

  // On the wire the user-info becomes libcurl's basic authorisation, as it always has.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.headerValues("Authorization"),
              std::vector<std::string>{"Basic dXNlcjpzZWNyZXQ="});
  }
}

TEST(HttpServicePool, AMalformedBaseUrlGives513ForEveryMethod) {
  HttpSettings settings;
  // The IPv6 bracket is never closed, so this cannot be parsed as a URL.
  settings.URL = "http://[::1";
  // Creating the pool still succeeds: a bad base URL shows up only when a request is built, once
  // for each call.
  auto pool = makePool(settings);
  LogCapture log;
  // A braced list is evaluated from left to right and each call waits for its reply, so the error
  // messages can be checked by index below.
  const std::vector<std::shared_ptr<IWebResponse>> replies = {
      pool->Get("/x?token=secret"), pool->Post("/x", std::string("a")),
      pool->Put("/x", std::nullopt), pool->Delete("/x")};
  for (const auto& reply : replies) {
    ASSERT_NE(dynamic_cast<const ServiceError*>(reply.get()), nullptr);
    EXPECT_EQ(reply->Code(), 513);
    EXPECT_TRUE(reply->Body().empty());
    EXPECT_TRUE(reply->Header().empty());
  }
  const auto messages = log.messages("error");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[0].starts_with("Could not create GET request. [parse \"http://[::1/x\": "))
      << messages[0];
  EXPECT_TRUE(messages[1].starts_with("Could not create POST request. ["));
  EXPECT_TRUE(messages[2].starts_with("Could not create PUT request. ["));
  EXPECT_TRUE(messages[3].starts_with("Could not create DELETE request. ["));
  for (const auto& message : messages) EXPECT_EQ(message.find("secret"), std::string::npos);
}

TEST(HttpServicePool, TheTimeOutKeepsTheBytesOfACutBody) {
  FakePeer peer;
  peer.on("GET", "/slow", Answer::stallBody(200, "{\"list\":[1,2,3]}", 8));
  peer.on("GET", "/failing", Answer::stallBody(500, "server trouble", 6));
  HttpSettings settings = settingsFor(peer, 2);
  settings.Timeout = 3s;  // room for both heads and the first bytes to arrive on a busy machine
  auto pool = makePool(settings);
  std::shared_ptr<IWebResponse> failing;
  std::thread other([&] { failing = pool->Get("/failing"); });
  const auto reply = pool->Get("/slow");
  other.join();
  EXPECT_NE(dynamic_cast<const WebResponse*>(reply.get()), nullptr);
  EXPECT_EQ(reply->Code(), 200);
  EXPECT_EQ(reply->Body(), "{\"list\":");
  EXPECT_NE(dynamic_cast<const ServiceError*>(failing.get()), nullptr);
  EXPECT_EQ(failing->Code(), 500);
  EXPECT_EQ(failing->Body(), "server");
}

TEST(HttpServicePool, TheTimeOutBeforeAnyAnswerGives514) {
  FakePeer peer;
  Answer held{200, "late"};
  held.waitForRelease = true;
  peer.on("GET", "/held", held);
  HttpSettings settings = settingsFor(peer);
  // The peer holds back the whole answer, so the limit passes with no status received and the pool
  // must use its own code.
  settings.Timeout = 300ms;
  auto pool = makePool(settings);
  EXPECT_EQ(pool->Get("/held")->Code(), 514);
  // The answer is let go only after the reply was checked, so it cannot have reached the pool in
  // time.
  peer.release();
}

TEST(HttpServicePool, NonsenseFromThePeerGetsExactlyOneReply) {
  FakePeer peer;
  peer.on("GET", "/garbage", Answer::rawBytes("NOT HTTP AT ALL\r\n\r\n"));
  // One header of 300 * 1024 = 307200 bytes, in an otherwise well-formed answer.
  peer.on("GET", "/huge",
          Answer::rawBytes("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(300 * 1024, 'x') +
                           "\r\nContent-Length: 0\r\n\r\n"));
  peer.on("GET", "/reset", Answer::cutBody(200, "0123456789", 3, true));
  peer.on("GET", "/silent", Answer::closeWithoutAnswer());
  peer.on("GET", "/fine", Answer{200, "fine"});
  auto pool = makePool(settingsFor(peer));
  EXPECT_EQ(pool->Get("/garbage")->Code(), 514);
  EXPECT_EQ(pool->Get("/huge")->Code(), 514);
  const auto reset = pool->Get("/reset");
  // The status line and 3 of the 10 body bytes came before the reset, so the call keeps both. The
  // neighbouring cases deliver no usable status and give 514.
  EXPECT_EQ(reset->Code(), 200);
  EXPECT_EQ(reset->Body(), "012");
  EXPECT_EQ(pool->Get("/silent")->Code(), 514);
  // After four broken exchanges the only worker must still serve a normal request, with nothing
  // left over from them in its reply.
  EXPECT_EQ(pool->Get("/fine")->Body(), "fine");
}

TEST(HttpServicePool, BuildsHeadersByTheHouseRules) {
  FakePeer peer;
  peer.onPrefix("*", "/", Answer{200, "ok"});
  auto pool = makePool(settingsFor(peer), std::make_shared<BasicAuthentication>());
  pool->Get("/get");
  pool->Delete("/delete");
  // The caller's Content-Length is deliberately wrong: the pool must drop it and send the real
  // length, 3.
  pool->Post("/form", std::string("a=b"),
             {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "999"}});
  pool->Put("/put", std::string("{\"id\":7}"), {{"Accept", "text/plain"}});
  pool->Post("/nothing", std::nullopt);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.headerValues("Authorization"),
              std::vector<std::string>{"Basic dXNlcjpwYXNz"});
    // libcurl can add Expect by itself to requests with a body, so its absence is checked for
    // every method.
    EXPECT_FALSE(request.hasHeader("Expect"));
    // A request without a body may omit the header, but no request may carry it twice.
    EXPECT_LE(request.headerValues("Content-Length").size(), 1u);
  }
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].headerValues("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].headerValues("Content-Type"), std::vector<std::string>{"application/json"});

  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].body, "a=b");
  // A caller's Content-Type replaces the JSON default.
  EXPECT_EQ(requests[2].headerValues("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(requests[2].headerValues("Content-Length"), std::vector<std::string>{"3"});

  EXPECT_EQ(requests[3].method, "PUT");
  EXPECT_EQ(requests[3].body, "{\"id\":7}");
  // Accept behaves differently from Content-Type: the caller's value comes first and the default
  // is added after it.
  EXPECT_EQ(requests[3].headerValues("Accept"),
            (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_EQ(requests[3].headerValues("Content-Type"), std::vector<std::string>{"application/json"});

  EXPECT_EQ(requests[4].body, "");
  // Absent data still goes out as an explicit empty body.
  EXPECT_EQ(requests[4].headerValues("Content-Length"), std::vector<std::string>{"0"});
}

// The header lines as they reach the platform, in order, for a call without headers of its own and
// for one with several (the map's order), on a pool with and without a login.
TEST(HttpServicePool, SendsTheHeaderLinesInTheirOrder) {
  using Lines = fakes::HeaderList;
  FakePeer peer;
  peer.onPrefix("*", "/", Answer{200, "ok"});
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  auto login = makePool(settingsFor(peer), std::make_shared<BasicAuthentication>());
  auto plain = makePool(settingsFor(peer));
  login->Get("/a?x=1");
  login->Post("/b", std::string("k=v"),
              {{"X-Two", "2"},
               {"Content-Type", "application/x-www-form-urlencoded"},
               {"Content-Length", "1"},
               {"Accept", "text/plain"}});
  plain->Get("/c");
  plain->Put("/d", std::nullopt, {{"X-One", "1"}});
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/a?x=1");
  EXPECT_EQ(requests[0].headers, (Lines{{"Host", host},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"},
                                        {"Authorization", "Basic dXNlcjpwYXNz"}}));
  EXPECT_EQ(requests[1].headers, (Lines{{"Host", host},
                                        {"Accept", "text/plain"},
                                        {"Accept", "application/json"},
                                        {"Content-Type", "application/x-www-form-urlencoded"},
                                        {"X-Two", "2"},
                                        {"Authorization", "Basic dXNlcjpwYXNz"},
                                        {"Content-Length", "3"}}));
  EXPECT_EQ(requests[1].body, "k=v");
  EXPECT_EQ(requests[2].headers, (Lines{{"Host", host},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"}}));
  EXPECT_EQ(requests[3].headers, (Lines{{"Host", host},
                                        {"X-One", "1"},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"},
                                        {"Content-Length", "0"}}));
}

// A worker sends one request after another: nothing of the one before, neither its header lines
// nor what its login set, goes out with the next.
TEST(HttpServicePool, BuildsEveryRequestAfresh) {
  class OnceProvider : public BasicAuthentication {
   public:
    void UpdateRequest(http::Request& request) override {
      BasicAuthentication::UpdateRequest(request);
      if (done_) return;
      done_ = true;
      request.headers.emplace_back("X-First", "1");
      request.proxy = "http://127.0.0.1:1";  // nothing listens there: this try fails
    }

   private:
    bool done_ = false;
  };
  FakePeer peer;
  peer.onPrefix("*", "/", Answer{200, "ok"});
  auto pool = makePool(settingsFor(peer), std::make_shared<OnceProvider>());
  EXPECT_EQ(pool->Get("/first")->Code(), 514);
  EXPECT_EQ(pool->Post("/many", std::string("{}"), {{"X-A", "a"}, {"X-B", "b"}})->Code(), 200);
  EXPECT_EQ(pool->Get("/few")->Code(), 200);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(requests[1].target, "/few");
  EXPECT_EQ(requests[1].headers, (fakes::HeaderList{{"Host", host},
                                                    {"Content-Type", "application/json"},
                                                    {"Accept", "application/json"},
                                                    {"Authorization", "Basic dXNlcjpwYXNz"}}));
}

// A reply is the caller's to keep: it stays whole after later calls and after the pool is gone.
TEST(HttpServicePool, AReplyOutlivesLaterCallsAndThePool) {
  FakePeer peer;
  peer.onPrefix("GET", "/n/", [](const fakes::RecordedRequest& request) {
    return Answer{
        .status = 200, .body = "body of " + request.path, .headers = {{"X-Path", request.path}}};
  });
  auto pool = makePool(settingsFor(peer));
  std::vector<std::shared_ptr<IWebResponse>> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(pool->Get("/n/" + std::to_string(i)));
  pool.reset();
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/n/" + std::to_string(i);
    ASSERT_NE(replies[i], nullptr);
    EXPECT_EQ(replies[i]->Code(), 200);
    EXPECT_EQ(replies[i]->Body(), "body of " + path);
    ASSERT_NE(replies[i]->Header().find("X-Path"), nullptr);
    EXPECT_EQ(*replies[i]->Header().find("X-Path"), std::vector<std::string>{path});
    EXPECT_EQ(FormatReply(*replies[i]).substr(0, 5), "{[98 ");
  }
}

TEST(HttpServicePool, JoinsBaseUrlAndPathWithNothingBetween) {
  FakePeer peer;
  HttpSettings settings = settingsFor(peer);
  settings.URL = peer.url() + "/api";
  auto pool = makePool(settings);
  pool->Get("items?page=2");
  ASSERT_EQ(peer.requestCount(), 1u);
  // No slash is inserted: "/api" followed by "items?page=2" becomes "/apiitems?page=2". Callers
  // must start the path with a slash themselves.
  EXPECT_EQ(peer.requests()[0].target, "/apiitems?page=2");
}

TEST(HttpServicePool, MaxBelowOneMeansOneWorker) {
  FakePeer peer;
  for (std::int64_t max : {0, -5}) {
    SCOPED_TRACE(max);
    LogCapture log;
    auto pool = makePool(settingsFor(peer, max));
    EXPECT_EQ(pool->WorkerCount(), 1u);
    // The queue has four places for each worker: 4 for one worker, and 12 for the three at the end
    // of this test.
    EXPECT_EQ(pool->QueueCapacity(), 4u);
    // The pool raises only its worker count; the setting keeps the configured value.
    EXPECT_EQ(pool->Settings.Max, max);
    // The second record comes from the worker's own thread and may arrive after the pool has been
    // returned, so the test waits for it.
    ASSERT_TRUE(eventually([&] { return log.records("debug").size() >= 2; }));
    const auto records = log.records("debug");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["message"], "Starting HTTP pool worker [1]");
    // Only records written by a worker carry its ID; the one announcing the start does not.
    EXPECT_FALSE(records[0].contains("queskWorkerID"));
    EXPECT_TRUE(records[1]["message"].get<std::string>().starts_with("Running worker 1 0x"));
    EXPECT_EQ(records[1]["queskWorkerID"], 1);
    for (const auto& record : records) EXPECT_EQ(record["module"], "http-service-pool");
  }
  auto three = makePool(settingsFor(peer, 3));
  EXPECT_EQ(three->WorkerCount(), 3u);
  EXPECT_EQ(three->QueueCapacity(), 12u);
}

TEST(HttpServicePool, DebugRecordsStayOutBelowTheDebugLevel) {
  FakePeer peer;
  LogCapture log(logging::Level::Info);
  auto pool = makePool(settingsFor(peer));
  EXPECT_EQ(pool->Get("/missing")->Code(), 404);
  EXPECT_TRUE(log.all().empty());
}

TEST(HttpServicePool, CallersWaitWhileTheQueueIsFull) {
  FakePeer peer;
  Answer held{200, "done"};
  held.waitForRelease = true;
  peer.on("GET", "/held", held);
  // Max 0 gives one worker and four queue places, so six callers are just enough to make one wait
  // outside the queue.
  auto pool = makePool(settingsFor(peer, 0));
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (pool->Get("/held")->Code() == 200) ++answered;
    });
  }
  // One request at the peer, four queued, the sixth caller waiting for room.
  ASSERT_TRUE(peer.waitForRequests(1));
  ASSERT_TRUE(eventually(
      [&] { return pool->QueuedRequests() == 4 && pool->CallersWaitingToQueue() == 1; }));
  // Checked again once the queue is full: the waiting requests must not have reached the peer
  // while the worker is busy.
  EXPECT_EQ(peer.requestCount(), 1u);
  EXPECT_EQ(answered, 0);
  peer.release();
  for (std::thread& caller : callers) caller.join();
  // All six succeed, so the caller that waited for room was let in once the worker moved on.
  EXPECT_EQ(answered, 6);
  EXPECT_EQ(peer.requestCount(), 6u);
}

TEST(HttpServicePool, AnswersEveryCallExactlyOnce) {
  FakePeer peer;
  peer.onPrefix("*", "/r/", [](const fakes::RecordedRequest& request) {
    // The answer repeats the request, so a reply handed to the wrong caller differs from what that
    // caller expects.
    return Answer{200, request.method + " " + request.target + " " + request.body};
  });
  auto pool = makePool(settingsFor(peer, 3));
  constexpr int kCallers = 16;
  constexpr int kCalls = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    // `c` is captured by value because the loop changes it while the threads are running.
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string path = "/r/" + std::to_string(c) + "/" + std::to_string(i) + "?q=1";
        // i stays below 1000, so each body is unique: caller 3, call 8 sends 3008.
        const std::string body = std::to_string(c * 1000 + i);
        const bool post = i % 2 == 0;
        const auto reply = post ? pool->Post(path, body) : pool->Get(path);
        // Caller 3 expects "POST /r/3/8?q=1 3008" for call 8 and "GET /r/3/9?q=1 " for call 9; the
        // space at the end stands before the empty body.
        const std::string expected = post ? "POST " + path + " " + body : "GET " + path + " ";
        if (reply->Code() != 200 || reply->Body() != expected) ++mismatches;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(mismatches, 0);
  const auto requests = peer.requests();
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(kCallers * kCalls));
  std::set<std::string> targets;
  for (const auto& request : requests) targets.insert(request.target);
  // 16 * 40 = 640 requests with 640 different targets: none was lost and none was sent twice.
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(kCallers * kCalls));
  // An upper bound, since nothing here forces all three workers to take part.
  EXPECT_LE(peer.connectionCount(), 3u);
}

TEST(HttpServicePool, KeepsOneConnectionPerWorker) {
  FakePeer peer;
  Answer held{200, "held"};
  held.waitForRelease = true;
  peer.on("GET", "/held", held);
  peer.on("GET", "/fast", Answer{200, "fast"});
  auto pool = makePool(settingsFor(peer, 3));
  {
    // Three requests in flight at once occupy all three workers.
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { pool->Get("/held"); });
    // Waiting until all three requests are at the peer proves that each worker holds one, and so
    // has opened its own connection, before they are released.
    ASSERT_TRUE(peer.waitForRequests(3));
    peer.release();
    for (std::thread& caller : callers) caller.join();
  }
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 25; ++j) pool->Get("/fast");
    });
  }
  for (std::thread& caller : callers) caller.join();
  // 3 held requests and 8 * 25 = 200 fast ones.
  EXPECT_EQ(peer.requestCount(), 203u);
  // Exactly three: the connections opened in the first phase carry all the later requests.
  EXPECT_EQ(peer.connectionCount(), 3u);
}

}  // namespace
}  // namespace strell
