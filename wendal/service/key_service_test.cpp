#include "wendal/service/key_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/web/jwt.h"
#include "tests/fakes/fake_platform.h"
#include "wendal/handler/test_support.h"

namespace service {
namespace {

using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LogCapture;
using testsupport::LogLine;
using testsupport::logLine;

// The position, user and ACL flag are filled in on purpose: they are missing or blank in the
// expected body, which shows that the service drops them. 18.5 and -33.25 are exact in binary, so
// the notification test can compare them for equality after a trip through JSON.
dto::Key apiKey() {
  dto::Key key;
  key.ID = "key-1";
  key.Version = "2.4.1";
  key.BoxNo = "B7";
  key.Longitude = 18.5f;
  key.Latitude = -33.25f;
  key.Active = true;
  key.UserID = "someone";
  key.AllowACL = true;
  return key;
}

// What CreateKey and UpdateKey send for apiKey(): no user, no position, no ACL flag.
constexpr std::string_view kKeyBody =
    R"({"keyId":"key-1","userId":"","boxNo":"B7","validated":null,"swVersion":"2.4.1",)"
    R"("commsInterface":"BT"})";

// The user and version differ from those of apiKey() ("user-9" and "2.4" against "someone" and
// "2.4.1"), so a test can tell a key read from the reply from one merely handed back from the
// request.
nlohmann::json platformKey() {
  return nlohmann::json{{"keyId", "key-1"},  {"userId", "user-9"}, {"boxNo", "B7"},
                        {"validated", true}, {"swVersion", "2.4"}, {"commsInterface", "BT"},
                        {"allowACL", true}};
}

// The order of the members matters: the pool is built from the platform's URL and the service
// holds a reference to the pool. Destruction runs the other way, so the service goes before the
// pool and the pool before the fake.
class KeyServiceTest : public ::testing::Test {
 protected:
  LogCapture logs;
  FakePlatform platform;
  std::shared_ptr<strell::HttpServicePool> pool = testsupport::makePool(platform.url());
  OrvanKeyService service{*pool};

  // A gtest ASSERT can't be used in a function that returns a value, hence EXPECT and an empty
  // request when nothing arrived. The caller then fails on its comparisons instead of reading past
  // the end. When several requests arrived, the first is returned and the count is reported as a
  // failure.
  fakes::PlatformRequest onlyRequest() {
    const auto received = platform.received();
    EXPECT_EQ(received.size(), 1u);
    return received.empty() ? fakes::PlatformRequest{} : received[0];
  }
};

// One call and the request it must produce. The call goes through the interface, so a row does not
// depend on the concrete class.
struct WireCase {
  std::string name;
  std::function<void(IKeyService&)> run;
  PlatformCall call;
  std::string method;
  std::string target;
  std::string body;  // exact bytes; "*" for a notification (checked as JSON)
};

// The escaped rows show the two encodings side by side: in a path "c/d" becomes "c%2Fd", while in
// a query the space of "u 1/2" becomes "+". The rounded row sends a float with more digits than
// are kept, 18.4241905, and expects 18.424191.
TEST_F(KeyServiceTest, EveryOperationSendsItsRequest) {
  const std::vector<WireCase> cases = {
      {"GetKey", [](IKeyService& s) { s.GetKey("key-1"); }, PlatformCall::GetKey, "GET",
       "/orvanservice/key/find/by/id/key-1", ""},
      {"GetKeyEscaped", [](IKeyService& s) { s.GetKey("a&b?c/d"); }, PlatformCall::GetKey, "GET",
       "/orvanservice/key/find/by/id/a%26b%3Fc%2Fd", ""},
      {"CreateKey", [](IKeyService& s) { s.CreateKey(apiKey()); }, PlatformCall::CreateKey, "POST",
       "/orvanservice/key", std::string(kKeyBody)},
      {"UpdateKey", [](IKeyService& s) { s.UpdateKey(apiKey()); }, PlatformCall::UpdateKey, "PUT",
       "/orvanservice/key", std::string(kKeyBody)},
      {"AssignKeyToUser", [](IKeyService& s) { s.AssignKeyToUser("key-1", "user-9"); },
       PlatformCall::AssignKey, "PUT", "/orvanservice/key/assign?keyId=key-1&userId=user-9", ""},
      {"AssignKeyToUserEscaped", [](IKeyService& s) { s.AssignKeyToUser("k&userId=x", "u 1/2"); },
       PlatformCall::AssignKey, "PUT",
       "/orvanservice/key/assign?keyId=k%26userId%3Dx&userId=u+1%2F2", ""},
      {"UpdateCoordinates", [](IKeyService& s) { s.UpdateCoordinates("key-1", 12.5f, -0.25f); },
       PlatformCall::UpdateKeyPosition, "PUT",
       "/orvanservice/key/updatePos?keyId=key-1&lon=12.500000&lat=-0.250000", ""},
      {"UpdateCoordinatesRounded",
       [](IKeyService& s) { s.UpdateCoordinates("key-1", 18.4241905f, 0.0f); },
       PlatformCall::UpdateKeyPosition, "PUT",
       "/orvanservice/key/updatePos?keyId=key-1&lon=18.424191&lat=0.000000", ""},
      {"UpdateTransactionStatus",
       [](IKeyService& s) { s.UpdateTransactionStatus("key-1", "PENDING"); },
       PlatformCall::UpdateTransactionStatus, "PUT",
       "/orvanservice/key/update/transstatus/by/id/key-1?status=PENDING", ""},
      {"UpdateTransactionStatusEscaped",
       [](IKeyService& s) { s.UpdateTransactionStatus("k/1", "A&b=c"); },
       PlatformCall::UpdateTransactionStatus, "PUT",
       "/orvanservice/key/update/transstatus/by/id/k%2F1?status=A%26b%3Dc", ""},
      {"KeyLogin", [](IKeyService& s) { s.KeyLogin(apiKey()); }, PlatformCall::LogEvent, "POST",
       "/orvanservice/elstaticlock", "*"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, onlyRequest would count the requests of earlier rows too.
    platform.clearReceived();
    c.run(service);
    const fakes::PlatformRequest received = onlyRequest();
    EXPECT_EQ(received.call, c.call);
    EXPECT_EQ(received.request.method, c.method);
    EXPECT_EQ(received.request.target, c.target);
    // A notification body holds the time of the call, so its bytes differ from run to run; its
    // fields are checked in NotificationsPostTheirEvent.
    if (c.body != "*") {
      EXPECT_EQ(received.request.body, c.body);
    }
    // Matching a list of one value also catches a header that is sent twice. The same headers are
    // expected on every row, including requests without a body.
    EXPECT_THAT(received.request.headerValues("Accept"), ElementsAre("application/json"));
    EXPECT_THAT(received.request.headerValues("Content-Type"), ElementsAre("application/json"));
    EXPECT_THAT(received.request.headerValues("Authorization"),
                ElementsAre("Basic c3ZjLXVzZXI6c3ZjLXBhc3M="));
  }
}

// Checks escaping from the receiving side: the fake takes the target apart again, and the values
// must come back exactly as they were passed in.
TEST_F(KeyServiceTest, EscapedValuesArriveAsOneValueEach) {
  service.AssignKeyToUser("k&userId=x", "u 1/2");
  service.UpdateTransactionStatus("a?b#c", "PENDING");
  const auto received = platform.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].queryValue("keyId"), "k&userId=x");
  EXPECT_EQ(received[0].queryValue("userId"), "u 1/2");
  // An unescaped "k&userId=x" would have brought a second userId parameter, making this count 2.
  EXPECT_EQ(received[0].queryNameCount.at("userId"), 1u);
  EXPECT_EQ(received[1].pathValue, "a?b#c");
  EXPECT_EQ(received[1].queryValue("status"), "PENDING");
}

// ---- GetKey -------------------------------------------------------------------------------

struct GetKeyCase {
  std::string name;
  fakes::Answer answer;
  // An asterisk stands for some non-empty error whose wording belongs to the decoder and is not
  // pinned down here.
  std::string error;  // empty: success
  std::function<void(const dto::Key&)> check = nullptr;
};

// Each failing row breaks one condition and leaves the others good where it can, such as status
// 404 with rc 200 and a complete key. A null result and a missing one differ: null is a successful
// read of an empty key, missing is an error. An envelope field of the wrong kind, rm given as a
// number, does not spoil the rc and result beside it.
TEST_F(KeyServiceTest, GetKeyAcceptsOnlyStatus200AndRc200) {
  const std::vector<GetKeyCase> cases = {
      {"Found", FakePlatform::reply(200, 200, platformKey()), "",
       [](const dto::Key& key) {
         // Comparing the encoded key covers all its written fields in one go, including the
         // position, which must stay null because the platform's key record supplies none.
         EXPECT_EQ(json::encode(key).text,
                   R"({"id":"key-1","version":"2.4","boxNo":"B7","longitude":null,)"
                   R"("latitude":null,"active":true,"userId":"user-9","allowACL":true})");
       }},
      {"ValidatedNullAllowAclAbsent",
       FakePlatform::reply(200, 200, {{"keyId", "k"}, {"validated", nullptr}}), "",
       [](const dto::Key& key) {
         // The ASSERT guards the dereference below it. Within a lambda it leaves only the lambda,
         // so the rest of the row still runs.
         ASSERT_TRUE(key.Active.has_value());
         EXPECT_FALSE(*key.Active);
         EXPECT_FALSE(key.AllowACL);
       }},
      {"ResultNull", FakePlatform::reply(200, 200, nullptr), "",
       [](const dto::Key& key) {
         EXPECT_EQ(key.ID, "");
         EXPECT_EQ(key.Version, "");
         // Active must hold false here, not be unset: the conversion turns a missing validation
         // flag into false.
         EXPECT_EQ(key.Active, false);
         EXPECT_FALSE(key.Longitude.has_value());
       }},
      {"Status404", FakePlatform::reply(404, 200, platformKey()), "key not found"},
      {"Status201", FakePlatform::reply(201, 200, platformKey()), "key not found"},
      {"Rc404", FakePlatform::reply(200, 404, platformKey()), "key not found"},
      {"NotJson", FakePlatform::rawBody(200, "<html>"), "key not found"},
      {"NoAnswer", FakePlatform::noAnswer(), "key not found"},
      {"RmWrongKindStillReadsRc",
       FakePlatform::rawBody(200, R"({"rc":200,"rm":5,"result":{"keyId":"k2"}})"), "",
       [](const dto::Key& key) { EXPECT_EQ(key.ID, "k2"); }},
      {"ResultMissing", FakePlatform::replyWithoutResult(200, 200), "*"},
      {"ResultWrongKind", FakePlatform::reply(200, 200, {{"validated", "yes"}}), "*"},
  };
  for (const GetKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // The scripted answer is meant for the one call that follows, so each row sets its own.
    platform.answerOnce(PlatformCall::GetKey, c.answer);
    const auto [key, error] = service.GetKey("key-1");
    if (c.error.empty()) {
      EXPECT_EQ(error, nullptr) << ErrorText(error);
      if (c.check) c.check(key);
    } else {
      ASSERT_NE(error, nullptr);
      if (c.error != "*") {
        EXPECT_EQ(error->Message(), c.error);
      }
      EXPECT_FALSE(error->Message().empty());
      // On failure the returned key must equal a default one, so nothing of a partly decoded
      // result reaches the caller.
      EXPECT_EQ(json::encode(key).text, json::encode(dto::Key{}).text);
    }
    // Lookups log nothing, whether they succeed or fail; writes with a wrong rc do.
    EXPECT_THAT(logs.lines(), IsEmpty());
  }
}

// ---- CreateKey and UpdateKey ----------------------------------------------------------------

struct KeyWriteCase {
  std::string name;
  fakes::Answer answer;
  std::string createError;  // empty: success; "*": the decoder's error
  std::string updateError;
  // Set only for rows that pass the status check and then fail on the rc, since that is the only
  // write failure that is logged.
  bool logged = false;
};

// Runs every reply against both writes, which share their reply handling and differ in their
// texts. The Status201 row has a correct rc and still fails, because HTTP status 200 is required
// first. The NotJson row passes the status check and fails like a wrong rc, with a log line.
TEST_F(KeyServiceTest, KeyWritesAcceptOnlyStatus200AndRc201) {
  const std::vector<KeyWriteCase> cases = {
      {"Created", FakePlatform::reply(200, 201, platformKey()), "", ""},
      {"Status201", FakePlatform::reply(201, 201, platformKey()), "could not create key",
       "could not update key"},
      {"Status500", FakePlatform::reply(500, 201, platformKey()), "could not create key",
       "could not update key"},
      {"NoAnswer", FakePlatform::noAnswer(), "could not create key", "could not update key"},
      {"Rc200", FakePlatform::reply(200, 200, platformKey()), "unknown error when creating key",
       "unknown error when updating key", true},
      {"NotJson", FakePlatform::rawBody(200, "nope"), "unknown error when creating key",
       "unknown error when updating key", true},
      {"ResultMissing", FakePlatform::replyWithoutResult(200, 201), "*", "*"},
  };
  // Pairs a write with the platform call whose answer must be scripted; `create` selects which of
  // the two expected errors applies.
  struct Write {
    std::string name;
    PlatformCall call;
    std::function<KeyResult()> run;
    bool create;
  };
  const std::vector<Write> writes = {
      {"CreateKey", PlatformCall::CreateKey, [this] { return service.CreateKey(apiKey()); }, true},
      {"UpdateKey", PlatformCall::UpdateKey, [this] { return service.UpdateKey(apiKey()); }, false},
  };
  for (const Write& write : writes) {
    for (const KeyWriteCase& c : cases) {
      SCOPED_TRACE(write.name + " / " + c.name);
      logs.clear();
      platform.answerOnce(write.call, c.answer);
      const auto [key, error] = write.run();
      const std::string& expected = write.create ? c.createError : c.updateError;
      if (expected.empty()) {
        EXPECT_EQ(error, nullptr) << ErrorText(error);
        EXPECT_EQ(key.ID, "key-1");
        EXPECT_EQ(key.UserID, "user-9");
        EXPECT_EQ(key.Version, "2.4");
        EXPECT_FALSE(key.Longitude.has_value());
      } else {
        ASSERT_NE(error, nullptr);
        if (expected != "*") {
          EXPECT_EQ(error->Message(), expected);
        }
        // Here only the id is checked for emptiness, and the reply's key has the id "key-1", so a
        // key that slipped through would show.
        EXPECT_EQ(key.ID, "");
      }
      const auto lines = logs.lines();
      if (!c.logged) {
        EXPECT_THAT(lines, IsEmpty());
        continue;
      }
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, "error");
      EXPECT_EQ(lines[0].module, "service-key");
      // This is a plain string, not a format string, so both braces are literal: the envelope is
      // printed as a value nested in another.
      EXPECT_TRUE(lines[0].message.starts_with(write.create ? "Could not create key on Orvan. [{{"
                                                            : "Could not update key on Orvan. [{{"))
          << lines[0].message;
    }
  }
}

TEST_F(KeyServiceTest, TheRcFailureLogPrintsTheEnvelope) {
  platform.answerOnce(PlatformCall::CreateKey,
                      FakePlatform::rawBody(200, R"({"rc":200,"rm":"ok","src":"S","result":{}})"));
  service.CreateKey(apiKey());
  // The result is printed as its raw bytes: 123 and 125 are the characters "{" and "}" of the
  // empty object in the reply. The call fails because rc is 200 where a write needs 201.
  EXPECT_THAT(logs.lines(),
              ElementsAre(logLine("error", "service-key",
                                  "Could not create key on Orvan. [{{200 ok S [123 125]} []}]")));
}

// ---- Status-only updates ----------------------------------------------------------------------

struct StatusCase {
  std::string name;
  fakes::Answer answer;
  bool ok;
  std::string printedReply;  // inside the log's brackets; "" for success
};

// The rows sit on both sides of the upper limit: 209 passes with an empty body, 210 fails with a
// valid JSON object. The 200 row has a body that is not JSON, which shows that the body is not
// read on success.
TEST_F(KeyServiceTest, StatusOnlyUpdatesAcceptStatus200To209) {
  const std::vector<StatusCase> cases = {
      {"Status200", FakePlatform::rawBody(200, "whatever"), true, ""},
      {"Status209", FakePlatform::rawBody(209, ""), true, ""},
      {"Status210", FakePlatform::rawBody(210, "{}"), false,
       "{[123 125] 210 map[Content-Length:[2]]}"},
      {"Status500", FakePlatform::rawBody(500, "down"), false, "Exception (500) Body: down"},
      {"NoAnswer", FakePlatform::noAnswer(), false, "Exception (514) Body: "},
  };
  // The log text and the error text are separate because they differ in their capital letter and
  // final full stop.
  struct Update {
    std::string name;
    PlatformCall call;
    std::function<FlagResult()> run;
    std::string logText;
    std::string errorText;
  };
  const std::vector<Update> updates = {
      {"AssignKeyToUser", PlatformCall::AssignKey,
       [this] { return service.AssignKeyToUser("key-1", "u"); }, "Could not assign key to user.",
       "could not assign key to user"},
      {"UpdateCoordinates", PlatformCall::UpdateKeyPosition,
       [this] { return service.UpdateCoordinates("key-1", 1, 2); },
       "Could not update key coordinates.", "could not update key coordinates"},
      {"UpdateTransactionStatus", PlatformCall::UpdateTransactionStatus,
       [this] { return service.UpdateTransactionStatus("key-1", "UPDATED"); },
       "Could not update key transaction status.", "could not update key transaction status"},
  };
  for (const Update& update : updates) {
    for (const StatusCase& c : cases) {
      SCOPED_TRACE(update.name + " / " + c.name);
      logs.clear();
      platform.answerOnce(update.call, c.answer);
      const auto [ok, error] = update.run();
      EXPECT_EQ(ok, c.ok);
      if (c.ok) {
        EXPECT_EQ(error, nullptr);
        EXPECT_THAT(logs.lines(), IsEmpty());
        continue;
      }
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->Message(), update.errorText);
      const auto lines = logs.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].module, "service-key");
      EXPECT_EQ(lines[0].level, "error");
      // The branch depends on the row's name, so renaming that row would send it to the exact
      // comparison below.
      if (c.name == "Status210") {
        // The header map holds more than the length; its first entries are the fake's own.
        EXPECT_TRUE(lines[0].message.starts_with(update.logText + " [{[123 125] 210 map["))
            << lines[0].message;
      } else {
        EXPECT_EQ(lines[0].message, update.logText + " [" + c.printedReply + "]");
      }
    }
  }
}

// ---- Notifications ----------------------------------------------------------------------------

TEST_F(KeyServiceTest, NotificationsPostTheirEvent) {
  struct NotificationCase {
    std::string name;
    std::function<FlagResult()> run;
    std::string keyId;
    int notificationId;
    float longitude;
    float latitude;
  };
  dto::Key withoutPosition = apiKey();
  withoutPosition.Longitude.reset();
  withoutPosition.Latitude.reset();
  const std::vector<NotificationCase> cases = {
      {"KeyLogin", [this] { return service.KeyLogin(apiKey()); }, "key-1", 24, 18.5f, -33.25f},
      {"KeyLoginWithoutPosition", [&] { return service.KeyLogin(withoutPosition); }, "key-1", 24, 0,
       0},
      {"TransactionDownloaded", [this] { return service.TransactionDownloaded("k2", true); }, "k2",
       27, 0, 0},
      {"TransactionDownloadFailed", [this] { return service.TransactionDownloaded("k2", false); },
       "k2", 28, 0, 0},
      {"EventUploaded", [this] { return service.EventUploaded("k3", true); }, "k3", 29, 0, 0},
      {"EventUploadFailed", [this] { return service.EventUploaded("k3", false); }, "k3", 30, 0, 0},
  };
  for (const NotificationCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform.clearReceived();
    // The clock the service stamps with: std::time() may lag it by a tick.
    const std::int64_t before = web::unixSecondsNow();
    const auto [ok, error] = c.run();
    const std::int64_t after = web::unixSecondsNow();
    EXPECT_TRUE(ok);
    EXPECT_EQ(error, nullptr);
    const fakes::PlatformRequest request = onlyRequest();
    EXPECT_EQ(request.request.target, "/orvanservice/elstaticlock");
    const nlohmann::json body = request.json();
    std::vector<std::string> keys;
    const nlohmann::ordered_json ordered =
        nlohmann::ordered_json::parse(request.request.body, nullptr, false);
    for (auto item = ordered.begin(); ordered.is_object() && item != ordered.end(); ++item) {
      keys.push_back(item.key());
    }
    EXPECT_THAT(keys,
                ElementsAre("logId", "keyId", "keySerialNo", "lockId", "lockSerialNo", "lockRfId",
                            "loggedTime", "notificationId", "longitude", "latitude", "logAction"));
    EXPECT_EQ(body["keyId"], c.keyId);
    EXPECT_EQ(body["notificationId"], c.notificationId);
    EXPECT_EQ(body["longitude"].get<float>(), c.longitude);
    EXPECT_EQ(body["latitude"].get<float>(), c.latitude);
    EXPECT_EQ(body["logAction"], "NONE");
    EXPECT_TRUE(body["logId"].is_null());
    EXPECT_TRUE(body["lockId"].is_null());
    EXPECT_GE(body["loggedTime"].get<std::int64_t>(), before);
    EXPECT_LE(body["loggedTime"].get<std::int64_t>(), after);
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// A reply with status 500 and rc 500 succeeds because it carries a readable event, whereas status
// 200 with a broken body fails. The two log texts separate an unreadable envelope from a missing
// or unreadable result.
TEST_F(KeyServiceTest, NotificationsDependOnlyOnTheReplyBody) {
  struct Row {
    std::string name;
    fakes::Answer answer;
    std::string logText;  // empty: success
  };
  const std::vector<Row> rows = {
      {"Status500WithEvent", FakePlatform::reply(500, 500, {{"keyId", "k"}}), ""},
      {"ResultNull", FakePlatform::reply(200, 200, nullptr), ""},
      {"NoAnswer", FakePlatform::noAnswer(),
       "Could not unmarshal Orvan login event service result."},
      {"NotJson", FakePlatform::rawBody(200, "{"),
       "Could not unmarshal Orvan login event service result."},
      {"ResultMissing", FakePlatform::replyWithoutResult(200, 201),
       "Could not unmarshal Orvan event itself."},
      {"ResultWrongKind", FakePlatform::reply(200, 201, {{"notificationId", "x"}}),
       "Could not unmarshal Orvan event itself."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    platform.answerOnce(PlatformCall::LogEvent, row.answer);
    // One notification is enough for all rows, because each of them posts through the same private
    // method.
    const auto [ok, error] = service.EventUploaded("k", true);
    const auto lines = logs.lines();
    if (row.logText.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(error, nullptr);
      EXPECT_THAT(lines, IsEmpty());
      continue;
    }
    EXPECT_FALSE(ok);
    // A null error must stop the test here, as its message is read below.
    ASSERT_NE(error, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "orvan-service");
    // The log line must contain the very message that the caller receives.
    EXPECT_EQ(lines[0].message, row.logText + " [" + error->Message() + "]");
  }
}

// Uses a pool with a malformed base URL and no fake platform, so the calls fail before anything is
// sent. Each must still return its usual error and not throw.
TEST(KeyServiceWithoutPlatform, ARequestThatCannotBeBuiltFailsEveryCall) {
  LogCapture logs;
  auto pool = testsupport::makePool(std::string(testsupport::kMalformedUrl));
  OrvanKeyService service(*pool);
  // ErrorText returns a reference into the error, which the temporary pair keeps alive until the
  // end of the whole expression. Storing that reference for later use would not be valid.
  EXPECT_EQ(ErrorText(service.GetKey("k").second), "key not found");
  EXPECT_EQ(ErrorText(service.CreateKey(apiKey()).second), "could not create key");
  EXPECT_EQ(ErrorText(service.UpdateKey(apiKey()).second), "could not update key");
  EXPECT_EQ(ErrorText(service.AssignKeyToUser("k", "u").second), "could not assign key to user");
  EXPECT_FALSE(service.KeyLogin(apiKey()).first);
  std::vector<std::string> messages;
  for (const LogLine& line : logs.lines()) messages.push_back(line.message);
  // Five calls leave only two lines: the lookup and both writes report a failed request through
  // their error alone. The code printed here is 513, where a platform that gives no answer is
  // printed as 514.
  EXPECT_THAT(messages,
              ElementsAre("Could not assign key to user. [Exception (513) Body: ]",
                          ::testing::StartsWith(
                              "Could not unmarshal Orvan login event service result. [")));
}

}  // namespace
}  // namespace service
