#include "wendal/controller/login_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/web/test_fixture.h"
#include "tests/wendal/test_tokens.h"
#include "wendal/controller/setup.h"

namespace controller {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

// Goes into the configuration and into decodeJwt; signatureValid holds only if both sides use the
// same bytes.
constexpr std::string_view kSecret = "login-test-secret";

class MockLoginService : public service::ILoginService {
 public:
  MOCK_METHOD(service::LoginResult, Login, (const std::string&, const std::string&), (override));
};

// The login tests set expectations on GetKey, CreateKey and AssignKeyToUser; the other methods are
// mocked because the interface needs them, and a call to one fails a strict mock.
class MockKeyService : public service::IKeyService {
 public:
  MOCK_METHOD(service::FlagResult, AssignKeyToUser, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(service::KeyResult, CreateKey, (const dto::Key&), (override));
  MOCK_METHOD(service::FlagResult, EventUploaded, (const std::string&, bool), (override));
  MOCK_METHOD(service::KeyResult, GetKey, (const std::string&), (override));
  MOCK_METHOD(service::FlagResult, KeyLogin, (const dto::Key&), (override));
  MOCK_METHOD(service::FlagResult, TransactionDownloaded, (const std::string&, bool), (override));
  MOCK_METHOD(service::FlagResult, UpdateCoordinates, (const std::string&, float, float),
              (override));
  MOCK_METHOD(service::KeyResult, UpdateKey, (const dto::Key&), (override));
  MOCK_METHOD(service::FlagResult, UpdateTransactionStatus,
              (const std::string&, const std::string&), (override));
};

// The successful platform answer: user id, session cookie and platform token. The expiry fields
// stay 0, so a non-zero expIn in an answer must come from the controller.
shared::LoginResponse platformLogin() {
  return {"user-1", "SID=abc", "orvan-1", 0, 0, false};
}

// Sets the id and the owner, the two fields these tests depend on; the rest of the key keeps its
// defaults.
dto::Key keyOf(std::string id, std::string userId) {
  dto::Key key;
  key.ID = std::move(id);
  key.UserID = std::move(userId);
  return key;
}

// Compares the id alone, so a CreateKey expectation holds whatever the other fields of the key
// contain.
MATCHER_P(KeyWithId, id, "") {
  return arg.ID == id;
}

// A non-null error marks a failed service call. Its text "boom" must show up in the log record of
// a failed creation, while the record of a failed assignment does not include it.
const service::ErrorPtr kFailed = service::NewError("boom");

// The login routes on a real server, with mocks of the platform services; log records captured.
class LoginControllerTest : public web::testing::WebServerTest {
 protected:
  // Resets the logging state before installing the sink. The sink captures this fixture, so it
  // must be removed before the fixture's members are destroyed. A line that is not valid JSON
  // makes parse throw.
  LoginControllerTest() {
    logging::resetForTesting();
    logging::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      records_.push_back(nlohmann::json::parse(line));
    });
  }
  // Stops the server before the mocks, the mutex and the records are destroyed, since a running
  // handler could still use them; only then is the sink detached. http_ is null in a test that
  // never started the fixture's server.
  ~LoginControllerTest() override {
    if (http_) http_->stop();
    logging::setSinkForTesting(nullptr);
  }

  // Registers the routes first and starts serving last. The configuration may be a local, because
  // the controller keeps the secret, the lifetime and the key-swap rule as values of its own; the
  // services are held by reference and so are fixture members.
  void serveWith(std::string handleKeySwop,
                 std::chrono::nanoseconds lifetime = std::chrono::hours(1)) {
    common::Config config;
    config.JWT.Secret = std::string(kSecret);
    config.JWT.Duration = lifetime;
    config.App.HandleKeySwop = std::move(handleKeySwop);
    SetupLoginController(web_, loginService_, keyService_, config, "1.0.4", "2019-07-18 13:22:00");
    serve();
  }

  web::testing::RawResponse login(std::string_view body) {
    return send("POST", "/wendal/v1/login", "Content-Type: application/json\r\n", body);
  }

  // Hands out a copy made under the lock, so the caller can walk through it while the server goes
  // on logging.
  std::vector<nlohmann::json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Strict mocks let a test prove that a call is not made simply by expecting nothing.
  StrictMock<MockLoginService> loginService_;
  StrictMock<MockKeyService> keyService_;
  std::mutex mutex_;
  std::vector<nlohmann::json> records_;
};

// A complete login of alice with key K1. The expectations on Login and GetKey repeat these values.
constexpr std::string_view kBody =
    R"({"username":"alice","password":"pw","key":{"id":"K1","version":"3","boxNo":"B"}})";

// The looked-up key already belongs to user-1, the user the platform reports, so neither CreateKey
// nor AssignKeyToUser may be called.
TEST_F(LoginControllerTest, OwnedKeyGetsItsTokenWithoutAssignment) {
  serveWith("auto");
  {
    // Fixes the order: the credentials are checked before the key is looked up.
    InSequence order;
    EXPECT_CALL(loginService_, Login("alice", "pw"))
        .WillOnce(Return(service::LoginResult{platformLogin(), nullptr}));
    EXPECT_CALL(keyService_, GetKey("K1"))
        .WillOnce(Return(service::KeyResult{keyOf("K1", "user-1"), nullptr}));
  }
  const auto answer = login(kBody);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto json = nlohmann::json::parse(answer.body);
  // With exactly four members, userId, token, exp and expIn, there is no room for the session
  // cookie or the platform token in the answer; both travel inside the signed token.
  EXPECT_EQ(json.size(), 4u);
  EXPECT_EQ(json["userId"], "user-1");
  EXPECT_EQ(json["expIn"], 3600);
  const auto token = wendal_test::decodeJwt(json["token"].get<std::string>(), kSecret);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->signatureValid);
  // The expiry depends on the clock, so it is taken from the answer: the test checks that the
  // token and the body agree on it.
  EXPECT_EQ(token->claims, (nlohmann::json{{"userId", "user-1"},
                                           {"sessionCookie", "SID=abc"},
                                           {"orvanToken", "orvan-1"},
                                           {"keyId", "K1"},
                                           {"exp", json["exp"]}}));
  EXPECT_TRUE(records().empty());
}

// Covers a key with an empty id and a body without any key; both are refused alike. No mock call
// is expected, so a request that reached the platform would fail the test.
TEST_F(LoginControllerTest, KeyIdIsRequiredBeforeAnyPlatformCall) {
  serveWith("auto");
  for (const std::string_view body :
       {R"({"username":"alice","password":"pw","key":{"id":""}})", R"({})"}) {
    const auto answer = login(body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body,
              "{\"zarq\":\"KEY_ID_REQURIED\",\"message\":\"key details requried during login\"}\n");
  }
  const auto logged = records();
  // One error record for each of the two refused requests.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_EQ(logged[0]["module"], "controller-login");
  EXPECT_EQ(logged[0]["message"], "Valid key details required to login");
}

// The missing username and password reach the platform as empty strings, so it is the platform
// that refuses them. The key id is present only to get past the earlier check. GetKey is not
// expected, so the failed login has to end the request.
TEST_F(LoginControllerTest, FailedPlatformLoginIsUnauthorizedWithoutLookup) {
  serveWith("auto");
  EXPECT_CALL(loginService_, Login("", ""))
      .WillOnce(Return(service::LoginResult{{}, service::NewError("unauthorized access")}));
  const auto answer = login(R"({"key":{"id":"K1"}})");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body,
            "{\"zarq\":\"UNAUTHORIZED_ACCESS\",\"message\":\"unauthorized access, please check "
            "credentials\"}\n");
  EXPECT_TRUE(records().empty());
}

// The rows where the key must be created or moved, by rule and platform outcome.
TEST_F(LoginControllerTest, KeySwapRows) {
  // One row is one path through the key handling. The rules "auto" and empty let a key move to the
  // user who logs in; "AUTO" and "never" refuse it, so the comparison is case-sensitive.
  const struct {
    std::string name;
    std::string rule;
    bool known;  // GetKey finds the key (of user-2)
    // Read only when known is false, because a key that was found is not created.
    bool createFails;
    bool assignExpected;
    // Read only when assignExpected is true.
    bool assignFails;
    int status;
    std::string body;          // exact, empty for a token answer
    std::string errorMessage;  // the error record of controller-login, if any
  } cases[] = {
      {"foreign key moved", "auto", true, false, true, false, 200, "", ""},
      {"foreign key moved, empty rule", "", true, false, true, false, 200, "", ""},
      {"new key created and moved", "auto", false, false, true, false, 200, "", ""},
      {"creation fails", "auto", false, true, false, false, 500,
       R"({"zarq":"KEY_NOT_CREATED","message":"could not create key on the system"})",
       "Could not create soft key on Orvan. [boom]"},
      {"foreign key refused", "AUTO", true, false, false, false, 400,
       R"({"zarq":"KEY_NOT_USER_KEY","message":"this key is assigned to another user"})",
       "Key soft key [K1] not assigned to user [user-1]"},
      {"new key refused", "never", false, false, false, false, 400,
       R"({"zarq":"KEY_NOT_USER_KEY","message":"this key is assigned to another user"})",
       "Key soft key [K1] not assigned to user [user-1]"},
      {"assignment fails", "auto", true, false, true, true, 500,
       R"({"zarq":"KEY_NOT_ASSIGNED","message":"could not assign key to user"})",
       "Could not assign soft key [K1] to user [user-1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Server server(web::ServerOptions{captured_.output(), {}});
    StrictMock<MockLoginService> loginService;
    StrictMock<MockKeyService> keyService;
    common::Config config;
    // The lifetime is left at the configuration's default, so the token rows below check the user
    // id and not the expiry.
    config.JWT.Secret = std::string(kSecret);
    config.App.HandleKeySwop = c.rule;
    SetupLoginController(server, loginService, keyService, config, "1.0.4", "d");
    // Port 0 lets the system pick a free port, so the rows cannot collide; the connection below
    // asks for the chosen one.
    const auto http = server.listen("127.0.0.1:0");
    http->start();
    {
      // The sink belongs to the fixture and serves all rows, so records of the previous row, or of
      // this server's start, must not be counted here.
      std::lock_guard lock(mutex_);
      records_.clear();
    }

    // Lives to the end of the row and puts the expectations below into one sequence: Login,
    // GetKey, then CreateKey and AssignKeyToUser where the row has them.
    InSequence order;
    EXPECT_CALL(loginService, Login("alice", "pw"))
        .WillOnce(Return(service::LoginResult{platformLogin(), nullptr}));
    if (c.known) {
      // The owner user-2 differs from user-1, who logs in, so the rule decides between moving and
      // refusing the key.
      EXPECT_CALL(keyService, GetKey("K1"))
          .WillOnce(Return(service::KeyResult{keyOf("K1", "user-2"), nullptr}));
    } else {
      // A failed lookup does not end the login: the error is logged at info level and the key is
      // created next.
      EXPECT_CALL(keyService, GetKey("K1"))
          .WillOnce(Return(service::KeyResult{dto::Key{}, service::NewError("key not found")}));
      // The created key comes back with a foreign owner, so the ownership rule has to run on it as
      // well. That is why "new key refused" ends in 400 although the creation succeeded.
      EXPECT_CALL(keyService, CreateKey(KeyWithId("K1")))
          .WillOnce(Return(c.createFails
                               ? service::KeyResult{dto::Key{}, kFailed}
                               : service::KeyResult{keyOf("K1", "someone-else"), nullptr}));
    }
    // In the other rows an assignment is an unexpected call and fails the strict mock.
    if (c.assignExpected) {
      EXPECT_CALL(keyService, AssignKeyToUser("K1", "user-1"))
          .WillOnce(Return(c.assignFails ? service::FlagResult{false, kFailed}
                                         : service::FlagResult{true, nullptr}));
    }

    // The row talks to its own server; the fixture's server is not started in this test.
    web::testing::RawConnection connection(http->port());
    connection.send(
        requestText("POST", "/wendal/v1/login", "Content-Type: application/json\r\n", kBody));
    const auto answer = connection.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // An empty body marks a token answer, whose text changes with the clock, so just the user id
    // is compared. Error bodies are compared in full, with the newline that ends them.
    if (c.body.empty()) {
      EXPECT_EQ(nlohmann::json::parse(answer->body)["userId"], "user-1");
    } else {
      EXPECT_EQ(answer->body, c.body + "\n");
    }

    // Sorts the records by level: errors are collected for an exact comparison, the lookup message
    // is searched among the info records, and a debug record has to be the assignment message.
    std::vector<std::string> errors;
    bool sawLookupInfo = false;
    bool sawAssignDebug = false;
    for (const auto& record : records()) {
      const std::string message = record.value("message", "");
      if (record["level"] == "error") {
        EXPECT_EQ(record.value("module", ""), "controller-login");
        errors.push_back(message);
      }
      if (record["level"] == "info" &&
          message == "Error [key not found] in key retrieval for [K1]") {
        EXPECT_EQ(record.value("module", ""), "controller-login");
        sawLookupInfo = true;
      }
      if (record["level"] == "debug") {
        EXPECT_EQ(record.value("module", ""), "main");
        // The looked-up key's id: empty when the login created the key.
        EXPECT_EQ(message,
                  std::string("Need to assign [") + (c.known ? "K1" : "") + "] to user [user-1]");
        sawAssignDebug = true;
      }
    }
    // Comparing whole vectors also catches a second error record or one in a row that should have
    // none.
    EXPECT_EQ(errors, c.errorMessage.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.errorMessage});
    EXPECT_EQ(sawLookupInfo, !c.known);
    // The debug record is written before the outcome of the assignment is known, so the
    // "assignment fails" row has it too, while the refused rows do not.
    EXPECT_EQ(sawAssignDebug, c.assignExpected);
    // Ends the serving before the row's mocks and server object are destroyed.
    http->stop();
  }
}

// 1900 ms are 1.9 s, and expIn is the whole seconds, 1; rounding to the nearest second would give
// 2.
TEST_F(LoginControllerTest, LifetimeGivesExpInCutTowardZero) {
  serveWith("auto", std::chrono::milliseconds(1900));
  EXPECT_CALL(loginService_, Login(_, _))
      .WillOnce(Return(service::LoginResult{platformLogin(), nullptr}));
  EXPECT_CALL(keyService_, GetKey("K1"))
      .WillOnce(Return(service::KeyResult{keyOf("K1", "user-1"), nullptr}));
  const auto answer = login(kBody);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["expIn"], 1);
}

// Sends an empty body, a number where the key id must be a text, and a content type that is not
// supported. These requests end while the body is being read, so no service is called and the
// controller logs nothing.
TEST_F(LoginControllerTest, BindErrorsAreAnsweredUnchanged) {
  serveWith("auto");
  EXPECT_EQ(send("POST", "/wendal/v1/login", "Content-Type: application/json\r\n", "").body,
            "{\"message\":\"Request body can't be empty\"}\n");
  EXPECT_EQ(login(R"({"key":{"id":5}})").status, 400);
  EXPECT_EQ(send("POST", "/wendal/v1/login", "Content-Type: application/xml\r\n", "<a/>").status,
            415);
  EXPECT_TRUE(records().empty());
}

// Neither request carries a token, so both routes must answer without one. The version and date
// are the values serveWith passed in.
TEST_F(LoginControllerTest, LogoutAndPingAnswerFixedValues) {
  serveWith("auto");
  EXPECT_EQ(send("DELETE", "/wendal/v1/login").body, "true\n");
  EXPECT_EQ(send("GET", "/wendal/v1/ping").body,
            "{\"version\":\"1.0.4\",\"buildDate\":\"2019-07-18 13:22:00\"}\n");
}

}  // namespace
}  // namespace controller
