#include "wendal/service/transaction_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "wendal/handler/test_support.h"

namespace service {
namespace {

using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::LogCapture;
using testsupport::logLine;

// The id feeds the lock id, so "t1" gives "l-t1". "radius" is a string on purpose:
// SchedulesDecodeTolerantly needs a member of the wrong kind.
nlohmann::json schedule(const std::string& id, std::int64_t end) {
  return nlohmann::json{{"transId", id},       {"transStart", 100},          {"transEnd", end},
                        {"lockId", "l-" + id}, {"lockRfId", 4660},           {"lockSerialNo", 17},
                        {"radius", "none"},    {"scheduleOperation", "OPEN"}};
}

// `list` may be any JSON, which lets rows build pages whose list is null or an object. The count
// stays 2 whatever the list holds, so the empty-list rows also show that the schedules come from
// the list alone.
nlohmann::json page(nlohmann::json list) {
  return nlohmann::json{{"list", std::move(list)}, {"count", 2}, {"limit", 10}, {"offset", 0}};
}

// The member order matters: the pool is built from the platform's URL and the service keeps a
// reference to the pool, so each must be declared after what it uses and is destroyed before it.
class TransactionServiceTest : public ::testing::Test {
 protected:
  LogCapture logs;
  FakePlatform platform;
  std::shared_ptr<strell::HttpServicePool> pool = testsupport::makePool(platform.url());
  OrvanTransactionService service{*pool};
};

TEST_F(TransactionServiceTest, QueriesSendTheirRequests) {
  service.GetTransactions("key-1", 0, 1000);
  // An unescaped "/" would split the id into two path segments. The negative offset goes out as it
  // is, without clamping.
  service.GetTransactions("k&offset=9/x", -1, 5);
  service.GetMaxEndTransaction("key-1");
  service.GetMaxEndTransaction("a b");
  service.GetDynamicTransaction("key-1", -1);
  // The largest 64-bit value shows that the access point id is neither narrowed nor passed through
  // a double, which would round it up by one. An unescaped "?" would start the query string too
  // early.
  service.GetDynamicTransaction("k?", 9223372036854775807);
  std::vector<std::string> targets;
  for (const auto& request : platform.received()) {
    EXPECT_EQ(request.request.method, "GET");
    EXPECT_EQ(request.request.body, "");
    // ElementsAre with a single value also fails when the header is sent twice.
    EXPECT_THAT(request.request.headerValues("Authorization"),
                ElementsAre("Basic c3ZjLXVzZXI6c3ZjLXBhc3M="));
    EXPECT_THAT(request.request.headerValues("Accept"), ElementsAre("application/json"));
    targets.push_back(request.request.target);
  }
  // Targets are compared in order, so this list must follow the sequence of the six calls above.
  EXPECT_THAT(targets,
              ElementsAre("/orvanservice/transaction/for/softkey/id/key-1?offset=0&limit=1000",
                          "/orvanservice/transaction/for/softkey/id/k%26offset%3D9%2Fx?offset=-1&"
                          "limit=5",
                          "/orvanservice/transaction/for/softkey/max/transaction/key-1",
                          "/orvanservice/transaction/for/softkey/max/transaction/a%20b",
                          "/orvanservice/dynamic/for/softkey/key-1?apRfId=-1",
                          "/orvanservice/dynamic/for/softkey/k%3F?apRfId=9223372036854775807"));
  EXPECT_EQ(platform.received()[1].pathValue, "k&offset=9/x");
}

// The defaults describe a quiet success. `notUnLine` is separate from `error` because a result
// that can't be read as a page gives no error, only an empty list and a printed line.
struct PageCase {
  std::string name;
  fakes::Answer answer;
  std::vector<std::string> ids;  // the schedules returned
  enum Error { None, KeyNotActive, PlatformUnavailable } error = None;
  bool notUnLine = false;  // "not un ..." on standard output
};

TEST_F(TransactionServiceTest, TransactionPages) {
  const nlohmann::json two = nlohmann::json::array({schedule("t1", 200), schedule("t2", 300)});
  // In the replies the HTTP status comes first, then the rc of the body. Suspension takes the
  // exact code text together with an rc other than 200: status 200 with rc 403 is suspended, rc
  // 200 with the same text is not. It also wins over a list in the same answer. A repeated
  // "result" replaces the earlier one whole: in ResultTwice the second has only a count, so the
  // first one's list is gone.
  const std::vector<PageCase> cases = {
      {"Page", FakePlatform::reply(200, 200, page(two)), {"t1", "t2"}},
      {"StatusAndRcNotTested", FakePlatform::reply(500, 500, page(two), "OTHER"), {"t1", "t2"}},
      {"Suspended",
       FakePlatform::reply(500, 500, page(two), "ZARQ_KEY_SUSPENDED"),
       {},
       PageCase::KeyNotActive},
      {"SuspendedWithoutResult",
       FakePlatform::replyWithoutResult(200, 403, "ZARQ_KEY_SUSPENDED"),
       {},
       PageCase::KeyNotActive},
      {"Rc200IsNoSuspension",
       FakePlatform::reply(200, 200, page(two), "ZARQ_KEY_SUSPENDED"),
       {"t1", "t2"}},
      {"OtherCaseIsNoSuspension",
       FakePlatform::reply(200, 403, page(two), "zarq_key_suspended"),
       {"t1", "t2"}},
      {"EmptyList", FakePlatform::reply(200, 200, page(nlohmann::json::array())), {}},
      {"NullList", FakePlatform::reply(200, 200, page(nullptr)), {}},
      {"ResultNull", FakePlatform::reply(200, 200, nullptr), {}, PageCase::None, true},
      {"PageWithoutList", FakePlatform::reply(200, 200, {{"count", 0}}), {}, PageCase::None, true},
      {"ListNotArray", FakePlatform::reply(200, 200, page({{"a", 1}})), {}, PageCase::None, true},
      {"WithoutResult", FakePlatform::replyWithoutResult(200, 200, ""), {}, PageCase::None, true},
      // Keys match case-insensitively; of a key given twice the later value counts.
      {"KeysOfAnotherCase",
       FakePlatform::rawBody(200, R"({"RC":200,"Result":{"LIST":[{"transId":"t1"}]}})"),
       {"t1"}},
      {"ResultTwice",
       FakePlatform::rawBody(
           200, R"({"result":{"list":[{"transId":"t1"}],"count":1},"result":{"count":2}})"),
       {},
       PageCase::None,
       true},
      {"ListTwice",
       FakePlatform::rawBody(200,
                             R"({"result":{"list":[{"transId":"t1"}],"list":[{"transId":"t2"}]}})"),
       {"t2"}},
      {"ListTwiceLastNull",
       FakePlatform::rawBody(200, R"({"result":{"list":[{"transId":"t1"}],"List":null}})"),
       {}},
      {"ListTwiceLastNotArray",
       FakePlatform::rawBody(200, R"({"result":{"list":[{"transId":"t1"}],"list":"x"}})"),
       {},
       PageCase::None,
       true},
      {"CountOfTheWrongKind",
       FakePlatform::rawBody(200, R"({"result":{"count":"many","list":[{"transId":"t1"}]}})"),
       {"t1"}},
      {"ResultNotObject",
       FakePlatform::rawBody(200, R"({"result":[1]})"),
       {},
       PageCase::None,
       true},
      {"ArrayBody", FakePlatform::rawBody(200, "[1]"), {}, PageCase::PlatformUnavailable},
      // A body that is no envelope at all says nothing of the key's transactions.
      {"NotJson", FakePlatform::rawBody(502, "<html>"), {}, PageCase::PlatformUnavailable},
      {"EmptyBody", FakePlatform::rawBody(200, ""), {}, PageCase::PlatformUnavailable},
      {"NoAnswer", FakePlatform::noAnswer(), {}, PageCase::PlatformUnavailable},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by all rows; without this, the line logged by a suspended row would
    // fail the IsEmpty check of the rows after it.
    logs.clear();
    platform.answerOnce(PlatformCall::TransactionPage, c.answer);
    ::testing::internal::CaptureStdout();
    // Only this call runs while standard output is captured, so `out` holds nothing but what the
    // service printed.
    const auto [schedules, error] = service.GetTransactions("key-1", 0, 10);
    const std::string out = ::testing::internal::GetCapturedStdout();

    std::vector<std::string> ids;
    // The "?" makes a schedule without an id show up as a mismatch instead of throwing.
    for (const orvan::Schedule& s : schedules) ids.push_back(s.TransID.value_or("?"));
    EXPECT_EQ(ids, c.ids);
    switch (c.error) {
      case PageCase::None:
        EXPECT_EQ(error, nullptr) << ErrorText(error);
        EXPECT_THAT(logs.lines(), IsEmpty());
        break;
      case PageCase::KeyNotActive:
        // A fatal check, because the message is read through the pointer below; it ends the whole
        // test, not just this row.
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(IsKeyNotActive(error));
        EXPECT_EQ(error->Message(), "key [key-1] not validated");
        EXPECT_THAT(logs.lines(),
                    ElementsAre(logLine("error", "transaction-service", "Key [key-1] suspended")));
        break;
      case PageCase::PlatformUnavailable:
        ASSERT_NE(error, nullptr);
        EXPECT_FALSE(IsKeyNotActive(error));
        // The concrete type is what callers can tell apart, so the row checks that and leaves the
        // message open.
        EXPECT_NE(dynamic_cast<const ErrorPlatformUnavailable*>(error.get()), nullptr);
        EXPECT_THAT(logs.lines(), IsEmpty());
        break;
    }
    if (c.notUnLine) {
      EXPECT_THAT(out, StartsWith("not un "));
      // The first newline must be the last character, meaning exactly one line. Empty output would
      // pass this check too, since npos equals 0 - 1, so the prefix check above is needed.
      EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
      // The prefix and newline alone make 8 characters; a longer line proves that some detail
      // follows the prefix.
      EXPECT_GT(out.size(), std::string("not un \n").size());
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// One member of the wrong kind must not cost the schedule or its other members.
TEST_F(TransactionServiceTest, SchedulesDecodeTolerantly) {
  platform.setSchedules("key-1", {schedule("t1", 200)});
  const auto [schedules, error] = service.GetTransactions("key-1", 0, 10);
  ASSERT_EQ(error, nullptr);
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].TransEnd, 200);
  EXPECT_EQ(schedules[0].LockID, "l-t1");
  EXPECT_EQ(schedules[0].ScheduleOperation, "OPEN");
  EXPECT_FALSE(schedules[0].Radius.has_value());  // a string under "radius" reads as null
}

// The offset counts schedules, not pages: of three schedules with limit 2, offset 2 leaves just
// "c".
TEST_F(TransactionServiceTest, PagesFollowOffsetAndLimit) {
  platform.setSchedules("key-1", {schedule("a", 1), schedule("b", 2), schedule("c", 3)});
  const auto first = service.GetTransactions("key-1", 0, 2).first;
  const auto second = service.GetTransactions("key-1", 2, 2).first;
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].TransID, "c");
}

TEST(TransactionServiceWithoutPlatform, NoAnswerIsAnErrorNotAnEmptyPage) {
  LogCapture logs;
  auto malformed = testsupport::makePool(std::string(testsupport::kMalformedUrl));
  FakePlatform stopped;
  const std::string url = stopped.url();
  // Stopping a fake that was already running leaves a well-formed URL with nothing answering
  // behind it, unlike the malformed one, for which no request can be built.
  stopped.stop();
  auto unreachable = testsupport::makePool(url);
  struct PoolCase {
    std::string name;
    strell::HttpServicePool* pool;
    std::int64_t code;
  };
  for (const PoolCase& c : std::vector<PoolCase>{{"RequestNotBuilt", malformed.get(), 513},
                                                 {"PlatformUnreachable", unreachable.get(), 514}}) {
    SCOPED_TRACE(c.name);
    OrvanTransactionService service(*c.pool);
    ::testing::internal::CaptureStdout();
    const auto [schedules, error] = service.GetTransactions("key-1", 0, 200);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(schedules.empty());
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(IsKeyNotActive(error));
    const auto* unavailable = dynamic_cast<const ErrorPlatformUnavailable*>(error.get());
    ASSERT_NE(unavailable, nullptr);
    // The pool's own code reaches the caller, so 513 and 514 stay distinguishable.
    EXPECT_EQ(unavailable->Code(), c.code);

    // This query and the next drop the code: both pools lead to the same text.
    EXPECT_EQ(ErrorText(service.GetMaxEndTransaction("key-1").second),
              "could not retrieve transaction end");
    EXPECT_EQ(ErrorText(service.GetDynamicTransaction("key-1", 1).second),
              "could not retrieve transaction end");
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// `maxEnd` is compared only when `fails` is false.
struct MaxEndCase {
  std::string name;
  fakes::Answer answer;
  bool fails;
  std::optional<std::int64_t> maxEnd;
};

// The HTTP status decides failure: 200 and 209 pass, 210 and 404 fail, and an rc of 500 changes
// nothing. A missing or null end reads as nullopt, but one of the wrong kind, such as "5" or 1.5,
// reads as 0. Unlike a page query, a body that is not JSON is no error here.
TEST_F(TransactionServiceTest, LatestEnd) {
  const std::vector<MaxEndCase> cases = {
      {"Value", FakePlatform::reply(200, 200, {{"maxEnd", 1700003600}}), false, 1700003600},
      {"Status209EmptyObject", FakePlatform::reply(209, 200, nlohmann::json::object()), false,
       std::nullopt},
      {"RcNotTested", FakePlatform::reply(200, 500, {{"maxEnd", 5}}), false, 5},
      {"MaxEndNull", FakePlatform::reply(200, 200, {{"maxEnd", nullptr}}), false, std::nullopt},
      {"ResultNull", FakePlatform::reply(200, 200, nullptr), false, std::nullopt},
      {"ResultMissing", FakePlatform::replyWithoutResult(200, 200), false, std::nullopt},
      {"ResultArray", FakePlatform::reply(200, 200, nlohmann::json::array({1})), false,
       std::nullopt},
      {"MaxEndText", FakePlatform::reply(200, 200, {{"maxEnd", "5"}}), false, 0},
      {"MaxEndFraction", FakePlatform::reply(200, 200, {{"maxEnd", 1.5}}), false, 0},
      {"NotJson", FakePlatform::rawBody(200, "?"), false, std::nullopt},
      {"Status210", FakePlatform::reply(210, 200, {{"maxEnd", 5}}), true, std::nullopt},
      {"Status404", FakePlatform::reply(404, 200, {{"maxEnd", 5}}), true, std::nullopt},
      {"NoAnswer", FakePlatform::noAnswer(), true, std::nullopt},
  };
  for (const MaxEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform.answerOnce(PlatformCall::MaxTransactionEnd, c.answer);
    const auto [response, error] = service.GetMaxEndTransaction("key-1");
    if (c.fails) {
      EXPECT_EQ(ErrorText(error), "could not retrieve transaction end");
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(response.MaxEnd, c.maxEnd);
    }
  }
  // The log is not cleared between rows, so this covers all of them, failures included.
  EXPECT_THAT(logs.lines(), IsEmpty());
}

struct DynamicCase {
  std::string name;
  fakes::Answer answer;
  bool fails;
  std::optional<std::string> transId;  // nullopt: no schedule; "" a schedule without id
};

TEST_F(TransactionServiceTest, DynamicTransaction) {
  const std::vector<DynamicCase> cases = {
      {"Schedule", FakePlatform::reply(200, 200, schedule("d1", 9)), false, "d1"},
      {"ResultNull", FakePlatform::reply(200, 200, nullptr), false, std::nullopt},
      {"ResultMissing", FakePlatform::replyWithoutResult(200, 200), false, std::nullopt},
      {"BareNumber", FakePlatform::reply(200, 200, 5), false, ""},
      // Of "result" given twice the later one counts, as a whole.
      {"ResultTwice",
       FakePlatform::rawBody(200,
                             R"({"result":{"transId":"a","lockId":"L"},"result":{"lockRfId":5}})"),
       false, ""},
      {"ResultTwiceLastNull",
       FakePlatform::rawBody(200, R"({"result":{"transId":"a"},"result":null})"), false,
       std::nullopt},
      {"RcNotTested", FakePlatform::reply(209, 404, schedule("d2", 9)), false, "d2"},
      {"NotJson", FakePlatform::rawBody(200, "<"), false, std::nullopt},
      {"Status500", FakePlatform::reply(500, 200, schedule("d1", 9)), true, std::nullopt},
      {"NoAnswer", FakePlatform::noAnswer(), true, std::nullopt},
  };
  for (const DynamicCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform.answerOnce(PlatformCall::DynamicTransaction, c.answer);
    const auto [found, error] = service.GetDynamicTransaction("key-1", 77);
    if (c.fails) {
      EXPECT_EQ(ErrorText(error), "could not retrieve transaction end");
      EXPECT_FALSE(found.has_value());
      continue;
    }
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(found.has_value(), c.transId.has_value());
    if (found) {
      EXPECT_EQ(found->TransID.value_or(""), *c.transId);
    }
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST(ErrorKeyNotActive, CarriesTheKeyId) {
  const ErrorPtr error = std::make_shared<const ErrorKeyNotActive>("k 1");
  EXPECT_EQ(error->Message(), "key [k 1] not validated");
  EXPECT_TRUE(IsKeyNotActive(error));
  // The same text in a plain error does not count: the check goes by type, not by message.
  EXPECT_FALSE(IsKeyNotActive(NewError("key [k 1] not validated")));
  // Null is accepted, so a result's error can be passed on without testing it first.
  EXPECT_FALSE(IsKeyNotActive(nullptr));
}

}  // namespace
}  // namespace service
