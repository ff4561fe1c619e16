/*
 * Sends HTTP requests to the transaction routes and checks four things after each step: the
 * answer, the calls a fake platform received, the log lines and the key's file in the cache
 * directory. A test on the fixture scripts the platform, calls start(), sends requests through the
 * inherited helpers and reads the results back. start() must come before a request or a prepared
 * pending page, because it creates the cache and opens the server. The query number tests need no
 * server, and the set-up test at the end builds its own through SetupTransactionController.
 * Failures are staged in the platform's replies or in the file system itself, so the controller
 * and cache code run unchanged.
 */
#include "wendal/controller/transaction_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform.h"
#include "tests/wendal/test_files.h"
#include "wendal/controller/controller_test_support.h"
#include "wendal/controller/setup.h"
#include "wendal/service/transaction_service.h"

namespace controller {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using controller_test::claimsFor;
using controller_test::inOneHour;
using controller_test::kKeyId;
using controller_test::kSecret;
using controller_test::tokenFor;
using controller_test::tokenForClaims;
using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::logLine;
using wendal_test::ImmutableDirectory;
using wendal_test::modified;
using wendal_test::readText;
using wendal_test::setModified;
using wendal_test::SmallFileSystem;
using wendal_test::writeText;

// A schedule as the platform sends it, with every member the key API shows.
nlohmann::json schedule(const nlohmann::json& transId, const nlohmann::json& lockId,
                        std::int64_t end = 2000) {
  // Both ids are JSON values so that a test can pass nullptr for a member the platform sends as
  // null. The base record supplies what is not set here, such as start 1000, serial 88 and "front
  // door", which the expected bodies below spell out.
  nlohmann::json record = fakes::scheduleRecord(kKeyId, transId, lockId, end);
  record["jobCard"] = "job-1";
  record["radius"] = 10;
  return record;
}

// The file text of a page's confirmations.
std::string fileText(const std::vector<transactionConfirmation>& entries) {
  // Uses the cache's own serializer, so comparisons check the entries and their order. The byte
  // layout is pinned as a literal only in TheListRouteSendsItsCallsInOrderAndCachesThePage.
  return cacheFileText(entries);
}

// The transaction routes on a real server, with the real transaction and key services going
// through a real pool to the fake platform, and the cache in a directory of the test's own.
class TransactionControllerTest : public controller_test::PlatformControllerTest {
 protected:
  TransactionControllerTest() {
    // The process id separates test processes running at the same time, and the counter separates
    // the fixtures within one process.
    root_ =
        fs::temp_directory_path() / ("transaction-controller-test-" + std::to_string(::getpid()) +
                                     "-" + std::to_string(counter_++));
    // A process id can come round again, so whatever an earlier run left under this name is
    // cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    // Only "data" exists at this point. start() makes the "transactions" directory, which lets a
    // test put something else at that path beforehand.
    directory_ = root_ / "data" / "transactions";
    fakes::FakeKey key;
    key.keyId = kKeyId;
    platform_.putKey(key);
  }
  // Stops the server before the cache and the transaction service go.
  ~TransactionControllerTest() override {
    // Members of this class are destroyed before those of its base, and the controller holds
    // transactionService_ by reference, so a request still running at that point would reach a
    // dead object. The pointer check covers a fixture that never got as far as serving.
    if (http_) http_->stop();
    fs::remove_all(root_);
  }

  // Wires the routes as SetupTransactionController does, with two differences: the cache gets a
  // clock the test can move, and no expiry task is started. Pages therefore expire only when a
  // test calls expirePass() itself.
  void start(bool logStateEvents = true, std::chrono::nanoseconds grace = {}) {
    CacheTiming timing;
    // The offset is read again at every call, so a test can age its pages by setting clockAhead_
    // instead of sleeping.
    timing.now = [this] { return Clock::now() + clockAhead_.load(); };
    cache_ = std::make_shared<TransactionCache>(directory_.string(), keyService_, logStateEvents,
                                                std::move(timing));
    cache_->createDirectory();
    // The temporary shared_ptr ends with this statement; the copies captured by the routes keep
    // the controller alive. make_shared is required because createRoutes() calls
    // shared_from_this().
    std::make_shared<transactionController>(web_, keyApi(), transactionService_, keyService_, grace,
                                            kSecret, cache_, logStateEvents)
        ->createRoutes();
    serve();
  }

  web::testing::RawResponse confirm(const std::string& body,
                                    const std::string& token = tokenFor(kKeyId),
                                    const std::string& contentType = "application/json") {
    return post("/transactions", body, contentType, token);
  }

  // A key's file is named by the bare key id, with no extension.
  fs::path fileOf(const std::string& keyId) const { return directory_ / keyId; }
  // Writes the key's pending page as the routes do, under its lock.
  void writePendingPage(const std::vector<transactionConfirmation>& entries) {
    // Needs start() first, since cache_ is null before it. The lock ends with this function, so a
    // request sent afterwards can take it.
    const auto held = cache_->lock(kKeyId);
    cache_->write(held, entries);
  }

  // The statuses the key's status call received, in order.
  std::vector<std::string> statuses() const { return platform_.statusUpdates(); }
  // Counts only "PENDING" because a confirmation running at the same time may send "UPDATED"
  // through the same call. A page request sends "PENDING" as its last step before it asks for the
  // key's lock, so the count shows how many downloads have got that far.
  std::size_t pendingCount() const {
    std::size_t count = 0;
    for (const auto& request : platform_.received(PlatformCall::UpdateTransactionStatus)) {
      if (request.queryValue("status") == "PENDING") ++count;
    }
    return count;
  }
  // The notification ids the event log received, in order.
  std::vector<std::int64_t> notifications() const { return platform_.loggedNotificationIds(); }
  // The "offset" and "limit" of each page query.
  std::vector<std::string> pageQueries() const {
    // An entry joins the key id and the raw query, for example "K1 offset=0&limit=200", so one
    // comparison covers both.
    std::vector<std::string> queries;
    for (const auto& request : platform_.received(PlatformCall::TransactionPage)) {
      queries.push_back(request.pathValue + " " + request.request.query);
    }
    return queries;
  }

  static inline int counter_ = 0;
  service::OrvanTransactionService transactionService_{*pool_};
  fs::path root_;
  fs::path directory_;
  // Atomic because the test thread sets it while server threads and expiry passes read it through
  // the cache's clock.
  std::atomic<std::chrono::seconds> clockAhead_{std::chrono::seconds(0)};
  std::shared_ptr<TransactionCache> cache_;
};

// ---- Query numbers ------------------------------------------------------------------------------

TEST(TransactionQueryNumbers, ReadSignedDecimalsThatFit) {
  // from_chars accepts a minus sign but no plus, so the parser strips one plus itself; "+-5"
  // checks that stripping does not turn it into -5. "1.5", "0x10", "5 " and "1e3" begin with
  // digits and fail because text is left over. The smallest value is written as -2147483647 - 1
  // since 2147483648 does not fit an int before it is negated.
  const struct {
    std::string_view text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"-5", -5},
      {"+0", 0},
      {"007", 7},
      {"-0", 0},
      {"+12", 12},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQueryInt32(c.text), c.value) << c.text;
  EXPECT_EQ(parseQueryInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseQueryInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseQueryInt64("9223372036854775808"), std::nullopt);
  // This is 2 to the power 32, whose low 32 bits are all zero, so a parser that narrowed its
  // result on the way would return 0.
  EXPECT_EQ(parseQueryInt64("4294967296"), 4294967296);
}

TEST_F(TransactionControllerTest, PageQueriesTakeTheirNumbersOrTheDefaults) {
  start();
  // The pending flag follows the parsed offset, not its text: "%2B0" (an encoded plus sign),
  // "000", "1.5" and 4294967296 all end as 0 and set the pending state, while 7 and -3 do not.
  // Numbers that parse are passed on without clamping, so limits 0 and -5 reach the platform as
  // they are. Of a repeated parameter the first counts.
  const struct {
    std::string target;
    std::string query;
    bool pending;
  } cases[] = {
      {"/transactions", "offset=0&limit=200", true},
      {"/transactions?offset=7", "offset=7&limit=200", false},
      {"/transactions?offset=%2B0&limit=00", "offset=0&limit=0", true},
      {"/transactions?offset=000&limit=-5", "offset=0&limit=-5", true},
      {"/transactions?offset=-3", "offset=-3&limit=200", false},
      {"/transactions?limit=abc", "offset=0&limit=200", true},
      {"/transactions?limit=", "offset=0&limit=200", true},
      {"/transactions?limit=2147483648", "offset=0&limit=200", true},
      {"/transactions?offset=1.5&limit=2147483647", "offset=0&limit=2147483647", true},
      {"/transactions?offset=4294967296", "offset=0&limit=200", true},
      {"/transactions?limit=12&limit=99", "offset=0&limit=12", true},
      {"/transactions/lock/perspective", "offset=0&limit=1000", true},
      {"/transactions/lock/perspective?limit=x&offset=2", "offset=2&limit=1000", false},
      {"/transactions/lock/perspective?limit=-1", "offset=0&limit=-1", true},
  };
  for (const auto& c : cases) {
    // Without this the queries and statuses of the earlier cases would pile up and break the exact
    // comparisons.
    platform_.clearReceived();
    const auto response = get(c.target);
    EXPECT_EQ(response.status, 200) << c.target;
    EXPECT_THAT(pageQueries(), ElementsAre(std::string(kKeyId) + " " + c.query)) << c.target;
    EXPECT_EQ(statuses(),
              c.pending ? std::vector<std::string>{"K1 PENDING"} : std::vector<std::string>{})
        << c.target;
  }
}

// ---- The page routes ----------------------------------------------------------------------------

TEST_F(TransactionControllerTest, TheListRouteSendsItsCallsInOrderAndCachesThePage) {
  platform_.setSchedules(kKeyId, {schedule("T1", "L1"), schedule("T2", "L2")});
  start();
  const auto response = get("/transactions");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), web::kJsonContentType);

  // The order matters: the max end decides on the session, and "PENDING" is sent only after the
  // page has arrived, so a failed page query leaves the key's status alone.
  EXPECT_THAT(fakes::callNames(platform_.calls()),
              ElementsAre("MaxTransactionEnd", "TransactionPage", "UpdateTransactionStatus"));
  EXPECT_EQ(platform_.received(PlatformCall::MaxTransactionEnd)[0].request.path,
            "/orvanservice/transaction/for/softkey/max/transaction/K1");
  EXPECT_EQ(platform_.received(PlatformCall::TransactionPage)[0].request.target,
            "/orvanservice/transaction/for/softkey/id/K1?offset=0&limit=200");
  EXPECT_EQ(platform_.received(PlatformCall::UpdateTransactionStatus)[0].request.target,
            "/orvanservice/key/update/transstatus/by/id/K1?status=PENDING");
  EXPECT_EQ(platform_.key(kKeyId)->transactionStatus, "PENDING");

  // Literal text instead of fileText(), so a change to the layout of files already on disk shows
  // up here.
  EXPECT_EQ(readText(fileOf(kKeyId)),
            "[\n {\n  \"lockId\": \"L1\",\n  \"transId\": \"T1\"\n },\n"
            " {\n  \"lockId\": \"L2\",\n  \"transId\": \"T2\"\n }\n]");
  EXPECT_THAT(logs_.lines(),
              Contains(logLine("debug", "controller-event",
                               "Key [K1] requesting transactions...putting in pending state")));
}

TEST_F(TransactionControllerTest, TheListShowsEachTransactionWithItsLock) {
  // The start is 2^32 + 1 and the serial 2^32 + 2, so the casts leave 1 and 2. The end is 2^31,
  // which as a signed 32-bit number is -2147483648.
  nlohmann::json wide = schedule("T1", "L1");
  wide["transStart"] = 4294967297;    // low 32 bits: 1
  wide["transEnd"] = 2147483648;      // low 32 bits read as signed
  wide["lockSerialNo"] = 4294967298;  // low 32 bits: 2
  platform_.setSchedules(kKeyId, {wide});
  // Unless told otherwise the fake takes the max end from the schedules. An end of 2147483648 lies
  // beyond the token's expiry and would put a session into the body, which is compared as a whole
  // here.
  platform_.setMaxEnd(kKeyId, std::nullopt);
  start();
  const auto response = get("/transactions");
  EXPECT_EQ(response.body,
            R"({"transactions":[{"id":"T1","lock":{"id":"L1","serial":2,"rfId":77,)"
            R"("description":"front door"},"operation":"OPEN","start":1,"end":-2147483648,)"
            R"("jobCard":"job-1","longitude":1.5,"latitude":2.5,"radius":10}]})"
            "\n");
}

TEST_F(TransactionControllerTest, NullMembersStayAbsentAndANullLockIdIsEmpty) {
  // Built by hand instead of with schedule(), because that helper fills in the lock, position and
  // radius members that have to be missing here.
  platform_.setSchedules(kKeyId, {{{"transId", "T1"},
                                   {"transStart", 5},
                                   {"transEnd", 6},
                                   {"lockId", nullptr},
                                   {"scheduleOperation", "CLOSE"},
                                   {"jobCard", nullptr}}});
  platform_.setMaxEnd(kKeyId, std::nullopt);
  start();
  const auto response = get("/transactions");
  EXPECT_EQ(response.body,
            R"({"transactions":[{"id":"T1","lock":{},"operation":"CLOSE","start":5,"end":6}]})"
            "\n");
  // The empty lock id vanishes from the answer but is recorded as "", so the key can still confirm
  // this entry with an empty lockId.
  EXPECT_EQ(readText(fileOf(kKeyId)), fileText(std::vector<transactionConfirmation>{{"", "T1"}}));
}

TEST_F(TransactionControllerTest, MissingTransactionIdsAreNumberedByTheirPlaceOnThePage) {
  platform_.setSchedules(kKeyId,
                         {schedule(nullptr, "L1"), schedule("T", "L1"), schedule(nullptr, "L2"),
                          schedule(nullptr, "L3"), schedule(nullptr, "L4")});
  start();
  // Collects the transaction ids from either answer shape, walking lock by lock for the grouped
  // one, so both routes can be checked with the same expectations.
  auto ids = [](const web::testing::RawResponse& response, const char* list) {
    std::vector<std::string> found;
    const auto body = nlohmann::json::parse(response.body);
    if (std::string(list) == "transactions") {
      for (const auto& t : body["transactions"]) found.push_back(t["id"]);
    } else {
      for (const auto& lock : body["locks"])
        for (const auto& t : lock["transactions"]) found.push_back(t["id"]);
    }
    return found;
  };
  const auto first = get("/transactions?limit=3");
  // The number is the place on the page, not a count of missing ids: "T" stands at place 1, so the
  // second generated id is deadbeef-2.
  EXPECT_THAT(ids(first, "transactions"), ElementsAre("deadbeef-0", "T", "deadbeef-2"));
  EXPECT_THAT(logs_.lines(), Contains(logLine("debug", "controller-event",
                                              "Transaction ID was nil, generated one "
                                              "[deadbeef-2]")));
  // The next page counts from 0 again, and its file replaces the first page's.
  const auto second = get("/transactions/lock/perspective?offset=3&limit=3");
  // The schedules at places 3 and 4 of the whole list are 0 and 1 on this page. A generated id
  // therefore means something only together with the page it came with: deadbeef-0 stood for L1
  // before and stands for L3 now.
  EXPECT_THAT(ids(second, "locks"), ElementsAre("deadbeef-0", "deadbeef-1"));
  EXPECT_EQ(readText(fileOf(kKeyId)), fileText(std::vector<transactionConfirmation>{
                                          {"L3", "deadbeef-0"}, {"L4", "deadbeef-1"}}));
}

TEST_F(TransactionControllerTest, TheLockPerspectiveGroupsTransactionsUnderTheirFirstLock) {
  // A second schedule of L1 whose lock fields differ from the first. The lock object is filled
  // when T1 creates it, so these values must not show up in the answer.
  nlohmann::json later = schedule("T3", "L1");
  later["lockSerialNo"] = 99;
  later["lockDescription"] = "other text";
  later["lockLongitude"] = 1;
  platform_.setSchedules(kKeyId, {schedule("T1", "L1"), schedule("T2", "L2"), later});
  platform_.setMaxEnd(kKeyId, std::nullopt);
  start();
  const auto response = get("/transactions/lock/perspective");
  EXPECT_EQ(response.status, 200);
  // ordered_json keeps members in the order they were sent, so dump() below also checks that
  // order; plain json would sort them by name.
  const auto body = nlohmann::ordered_json::parse(response.body);
  ASSERT_EQ(body["locks"].size(), 2u);
  EXPECT_FALSE(body.contains("session"));
  // Found by id, so this test does not depend on the order of the locks in the answer.
  const nlohmann::ordered_json* first = nullptr;
  for (const auto& lock : body["locks"]) {
    if (lock["id"] == "L1") first = &lock;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->dump(),
            R"({"id":"L1","serial":88,"rfId":77,"description":"front door","longitude":18.5,)"
            R"("latitude":-33.25,"transactions":[{"id":"T1","operation":"OPEN","start":1000,)"
            R"("end":2000,"jobCard":"job-1","longitude":1.5,"latitude":2.5,"radius":10},)"
            R"({"id":"T3","operation":"OPEN","start":1000,"end":2000,"jobCard":"job-1",)"
            R"("longitude":1.5,"latitude":2.5,"radius":10}]})");
  // One confirmation per schedule, in page order.
  EXPECT_EQ(readText(fileOf(kKeyId)), fileText(std::vector<transactionConfirmation>{
                                          {"L1", "T1"}, {"L2", "T2"}, {"L1", "T3"}}));
}

TEST_F(TransactionControllerTest, AnEmptyFirstPageRemovesTheOldFileAndAnswersAnEmptyObject) {
  start();
  platform_.setMaxEnd(kKeyId, std::nullopt);
  for (const std::string route : {"/transactions", "/transactions/lock/perspective"}) {
    // Written anew for each route, because the request before has just removed the file.
    writePendingPage({{"old", "old"}});
    platform_.clearReceived();
    const auto response = get(route);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{}\n") << route;
    EXPECT_FALSE(fs::exists(fileOf(kKeyId))) << route;
    // The pending state is sent from startPage(), before the page is looked at, so an empty first
    // page sets it as well.
    EXPECT_THAT(statuses(), ElementsAre("K1 PENDING"));
  }
}

TEST_F(TransactionControllerTest, EveryLaterPageReplacesTheFileToo) {
  platform_.setSchedules(kKeyId, {schedule("T1", "L1"), schedule("T2", "L2")});
  start();
  get("/transactions?limit=1");
  // Only the newest page can be confirmed: each download replaces the file and does not add to it.
  EXPECT_EQ(readText(fileOf(kKeyId)), fileText(std::vector<transactionConfirmation>{{"L1", "T1"}}));
  get("/transactions?offset=1&limit=1");
  EXPECT_EQ(readText(fileOf(kKeyId)), fileText(std::vector<transactionConfirmation>{{"L2", "T2"}}));
  get("/transactions?offset=5");  // an empty later page leaves no file
  EXPECT_FALSE(fs::exists(fileOf(kKeyId)));
  // Three downloads but one status call, since only the first of them had offset 0.
  EXPECT_THAT(statuses(), ElementsAre("K1 PENDING"));
}

// ---- Session extension --------------------------------------------------------------------------

TEST_F(TransactionControllerTest, ATokenEndingBeforeTheLastScheduleIsExtended) {
  // Two hours ahead, so a token that ends in one hour is too short while the hand-picked expiries
  // below sit right at the limit.
  const std::int64_t maxEnd = web::unixSecondsNow() + 7200;
  platform_.setSchedules(kKeyId, {schedule("T1", "L1", maxEnd)});
  start(true, std::chrono::milliseconds(90500));  // 90.5 s: whole seconds only
  // The grace is rounded down to whole seconds: 90.5 s gives 90, so the limit is maxEnd + 90.
  const std::int64_t extended = maxEnd + 90;

  struct Case {
    std::int64_t tokenExp;
    bool extends;
  };
  // The token is extended only when its expiry is strictly less than the limit. One that ends
  // exactly at the limit or a second later is kept, and one a second short is replaced.
  for (const Case& c : {Case{extended, false}, Case{extended + 1, false}, Case{extended - 1, true},
                        Case{inOneHour(), true}}) {
    for (const std::string route : {"/transactions", "/transactions/lock/perspective"}) {
      const auto response = get(route, tokenFor(kKeyId, c.tokenExp));
      ASSERT_EQ(response.status, 200);
      const auto body = nlohmann::json::parse(response.body);
      ASSERT_EQ(body.contains("session"), c.extends) << c.tokenExp << " " << route;
      if (!c.extends) continue;
      const auto& session = body["session"];
      EXPECT_EQ(session["userId"], "user-1");
      EXPECT_EQ(session["exp"], extended);
      // expIn is 3600 although the new token ends about 7290 seconds from now, so a client has to
      // take the real end from exp.
      EXPECT_EQ(session["expIn"], 3600);
      // The cookie stays out of the answer but is carried in the claims of the new token, as
      // checked below.
      EXPECT_FALSE(session.contains("sessionCookie"));
      EXPECT_FALSE(session.contains("keyActive"));
      const auto claims =
          web::verifyHS256(session["token"].get<std::string>(), kSecret, web::unixSecondsNow());
      ASSERT_TRUE(claims);
      // Five claims in all, the ones compared below, so an extended token carries nothing beyond
      // them.
      EXPECT_EQ(claims->size(), 5u);
      EXPECT_EQ(claims->value("userId", ""), "user-1");
      EXPECT_EQ(claims->value("sessionCookie", ""), "cookie-1");
      EXPECT_EQ(claims->value("orvanToken", ""), "orvan-token-1");
      EXPECT_EQ(claims->value("keyId", ""), kKeyId);
      // Read as a double because that is the type of the given default. Unix seconds are far below
      // 2^53, so the comparison is exact.
      EXPECT_EQ(claims->value("exp", 0.0), static_cast<double>(extended));
    }
  }
}

TEST_F(TransactionControllerTest, WithoutALastScheduleEndThereIsNoSession) {
  platform_.setSchedules(kKeyId, {schedule("T1", "L1")});
  platform_.setMaxEnd(kKeyId, std::nullopt);
  // The grace is added to the max end and has no effect of its own: without a max end, even a
  // whole hour of it extends nothing.
  start(true, std::chrono::hours(1));
  // A token without "exp" shows that the expiry is not even read.
  nlohmann::json claims = claimsFor(kKeyId, 0);
  claims.erase("exp");
  const auto response = get("/transactions", tokenForClaims(claims));
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(response.body).contains("session"));
}

TEST_F(TransactionControllerTest, AFailedMaxEndQueryAnswersNullAndDoesNothingElse) {
  start();
  // A page from before the failure. startPage() returns ahead of the cache lock, so this file must
  // come out byte for byte the same and stay confirmable.
  writePendingPage({{"old", "old"}});
  const std::string before = readText(fileOf(kKeyId));
  platform_.answerAlways(PlatformCall::MaxTransactionEnd, FakePlatform::reply(500, 500, nullptr));
  for (const std::string route : {"/transactions", "/transactions/lock/perspective"}) {
    // ElementsAre allows no extra line, so each route has to start with an empty log.
    logs_.clear();
    const auto response = get(route);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "null\n");
    EXPECT_THAT(logs_.lines(),
                ElementsAre(logLine("error", "controller-transaction",
                                    "Could not retrieve max transaction for key [K1]. [could not "
                                    "retrieve transaction end]")));
  }
  // The max end is asked first, and its failure ends the request before the page query.
  EXPECT_EQ(platform_.count(PlatformCall::TransactionPage), 0u);
  EXPECT_THAT(statuses(), IsEmpty());
  EXPECT_EQ(readText(fileOf(kKeyId)), before);
}

// ---- Failed page queries ------------------------------------------------------------------------

TEST_F(TransactionControllerTest, ASuspendedKeyIsAnswered418AndKeepsItsPendingPage) {
  platform_.suspendKey(kKeyId);
  start();
  writePendingPage({{"old", "old"}});
  const std::string before = readText(fileOf(kKeyId));
  for (const std::string route : {"/transactions", "/transactions/lock/perspective"}) {
    const auto response = get(route);
    // A suspended key gets its own status and body so that the client can tell it from an ordinary
    // failure, which is 500 with null.
    EXPECT_EQ(response.status, 418);
    EXPECT_EQ(response.body, R"({"zarq":"ZARQ_KEY_SUSPENDED","message":"your key is suspended"})"
                             "\n");
  }
  EXPECT_THAT(logs_.lines(), Contains(logLine("error", "controller-transaction",
                                              "Could not retrieve transactions. [key [K1] not "
                                              "validated]")));
  // "PENDING" is sent only after a successful page query, so a refused key keeps both its status
  // on the platform and its old page.
  EXPECT_THAT(statuses(), IsEmpty());
  EXPECT_EQ(readText(fileOf(kKeyId)), before);
}

TEST_F(TransactionControllerTest, APlatformThatDoesNotAnswerThePageIsAnswered500WithNull) {
  platform_.setSchedules(kKeyId, {schedule("T1", "L1")});
  start();
  writePendingPage({{"old", "old"}});
  const std::string before = readText(fileOf(kKeyId));
  // Set for every call and not just the next one, because both routes ask for the page.
  platform_.answerAlways(PlatformCall::TransactionPage, FakePlatform::noAnswer());
  for (const std::string route : {"/transactions", "/transactions/lock/perspective"}) {
    const auto response = get(route);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "null\n");
  }
  EXPECT_THAT(statuses(), IsEmpty());
  EXPECT_EQ(readText(fileOf(kKeyId)), before);
}

TEST_F(TransactionControllerTest, AnEnvelopeWithoutAPageIsAnEmptyPage) {
  start();
  // A successful envelope with null data counts as a page without schedules, not as an error, so
  // the request runs on and still sets the pending state.
  platform_.answerAlways(PlatformCall::TransactionPage, FakePlatform::reply(200, 200, nullptr));
  const auto response = get("/transactions");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{}\n");
  EXPECT_THAT(statuses(), ElementsAre("K1 PENDING"));
}

// ---- The dynamic route --------------------------------------------------------------------------

TEST_F(TransactionControllerTest, TheDynamicRouteAnswersOneLockWithOneTransaction) {
  // The fake answers by access point number: 0 is what the route asks for when "rfId" is missing,
  // and -1 shows that negative numbers get through.
  platform_.setDynamicTransaction(kKeyId, 0, schedule("D1", "L1"));
  platform_.setDynamicTransaction(kKeyId, -1, schedule(nullptr, "L9"));
  start();

  auto response = get("/transactions/dynamic");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({"lock":{"id":"L1","serial":88,"rfId":77,"description":"front door",)"
            R"("longitude":18.5,"latitude":-33.25,"transactions":[{"id":"D1","operation":"OPEN",)"
            R"("start":1000,"end":2000,"jobCard":"job-1","longitude":1.5,"latitude":2.5,)"
            R"("radius":10}]}})"
            "\n");
  // A missing transaction id stays empty; nothing is generated.
  response = get("/transactions/dynamic?rfId=-1");
  // The page routes would put deadbeef-0 here. The dynamic answer is never recorded for
  // confirmation, so it needs no generated id, and the empty one is still sent as a member.
  EXPECT_EQ(nlohmann::json::parse(response.body)["lock"]["transactions"][0]["id"], "");
  EXPECT_THAT(logs_.lines(), Not(Contains(logLine("debug", "controller-event",
                                                  "Transaction ID was nil, generated one "
                                                  "[deadbeef-0]"))));
  // No schedule: an empty object.
  response = get("/transactions/dynamic?rfId=9223372036854775807");
  EXPECT_EQ(response.body, "{}\n");
  // Text that is no number falls back to 0, which makes the fourth query below equal to the first.
  response = get("/transactions/dynamic?rfId=abc");

  std::vector<std::string> asked;
  for (const auto& request : platform_.received(PlatformCall::DynamicTransaction)) {
    asked.push_back(request.request.target);
  }
  EXPECT_THAT(asked, ElementsAre("/orvanservice/dynamic/for/softkey/K1?apRfId=0",
                                 "/orvanservice/dynamic/for/softkey/K1?apRfId=-1",
                                 "/orvanservice/dynamic/for/softkey/K1?apRfId=9223372036854775807",
                                 "/orvanservice/dynamic/for/softkey/K1?apRfId=0"));
  // Nothing but the dynamic query, and no cache file.
  EXPECT_EQ(platform_.calls().size(), 4u);
  // Four requests gave four calls: this route neither asks for the max end nor changes the key's
  // status.
  EXPECT_FALSE(fs::exists(fileOf(kKeyId)));
}

TEST_F(TransactionControllerTest, AFailedDynamicQueryAnswersNull) {
  platform_.answerAlways(PlatformCall::DynamicTransaction, FakePlatform::reply(404, 404, nullptr));
  start();
  const auto response = get("/transactions/dynamic?rfId=5");
  // Only the page routes turn an error into 418; here a failed query ends as 500 with null.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "null\n");
  EXPECT_THAT(logs_.lines(),
              ElementsAre(logLine("error", "controller-transaction",
                                  "Could not retrieve max transaction for key [K1]. [could not "
                                  "retrieve transaction end]")));
}

// ---- Confirmation -------------------------------------------------------------------------------

TEST_F(TransactionControllerTest, ConfirmingPartOfThePageRewritesTheRestThenTheLastEndsIt) {
  platform_.setSchedules(kKeyId,
                         {schedule("T1", "L1"), schedule("T2", "L2"), schedule("T3", "L3")});
  start();
  get("/transactions");
  platform_.clearReceived();
  // Ages the file by ten minutes so that the rewrite below is visible in its modification time.
  setModified(fileOf(kKeyId), Clock::now() - std::chrono::minutes(10));

  // L1 is on the page but not together with T9. An entry matches only when both ids are equal, and
  // a confirmation that matches nothing is skipped without an error.
  auto response = confirm(R"([{"lockId":"L2","transId":"T2"},{"lockId":"L1","transId":"T9"}])");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "true\n");
  EXPECT_EQ(readText(fileOf(kKeyId)),
            fileText(std::vector<transactionConfirmation>{{"L1", "T1"}, {"L3", "T3"}}));
  EXPECT_GT(modified(fileOf(kKeyId)), Clock::now() - std::chrono::minutes(1));  // clock restarted
  // While entries remain the platform is told nothing; its status changes only with the last
  // confirmation.
  EXPECT_TRUE(platform_.calls().empty());

  // "LOCKID" shows that the binder matches member names whatever their case.
  response = confirm(R"([{"lockId":"L3","transId":"T3"},{"LOCKID":"L1","transId":"T1"}])");
  EXPECT_EQ(response.body, "true\n");
  EXPECT_FALSE(fs::exists(fileOf(kKeyId)));
  EXPECT_THAT(statuses(), ElementsAre("K1 UPDATED"));
  EXPECT_THAT(notifications(), ElementsAre(27));
  const auto event = platform_.received(PlatformCall::LogEvent)[0].json();
  EXPECT_EQ(event["keyId"], kKeyId);
  EXPECT_THAT(logs_.lines(), Contains(logLine("debug", "controller-event",
                                              "All transactions confirmed for key [K1]")));
}

TEST_F(TransactionControllerTest, EachConfirmationRemovesAtMostOneEqualEntry) {
  start();
  // Two equal entries, as a page can list the same lock and transaction twice. The first request
  // takes one of them away, and its second confirmation (L1, T2) mixes the ids of two entries and
  // matches neither. The next request names (L1, T1) twice but finds it once, so L2 is left and
  // the key is not yet done.
  writePendingPage({{"L1", "T1"}, {"L1", "T1"}, {"L2", "T2"}});
  confirm(R"([{"lockId":"L1","transId":"T1"},{"lockId":"L1","transId":"T2"}])");
  EXPECT_EQ(readText(fileOf(kKeyId)),
            fileText(std::vector<transactionConfirmation>{{"L1", "T1"}, {"L2", "T2"}}));
  confirm(R"([{"lockId":"L1","transId":"T1"},{"lockId":"L1","transId":"T1"}])");
  EXPECT_EQ(readText(fileOf(kKeyId)), fileText(std::vector<transactionConfirmation>{{"L2", "T2"}}));
  EXPECT_THAT(statuses(), IsEmpty());
}

TEST_F(TransactionControllerTest, AnEmptyConfirmationRewritesThePageAndRestartsItsClock) {
  start();
  writePendingPage({{"L1", "T1"}});
  const std::string before = readText(fileOf(kKeyId));
  // A JSON null binds as an empty list. Nothing is taken away, yet the page is written again
  // because entries are still pending.
  for (const std::string body : {"[]", "null"}) {
    setModified(fileOf(kKeyId), Clock::now() - std::chrono::minutes(10));
    EXPECT_EQ(confirm(body).body, "true\n");
    EXPECT_EQ(readText(fileOf(kKeyId)), before);
    EXPECT_GT(modified(fileOf(kKeyId)), Clock::now() - std::chrono::minutes(1));
  }
  EXPECT_THAT(statuses(), IsEmpty());
}

TEST_F(TransactionControllerTest, ConfirmingWithoutAPendingPageCountsAsAllConfirmed) {
  start();
  const auto response = confirm(R"([{"lockId":"L1","transId":"T1"}])");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "true\n");
  // A file that is not there is logged and read as an empty page. Nothing is left to confirm, so
  // the request goes on to the "UPDATED" call. A key whose page has already expired can thus still
  // finish.
  EXPECT_THAT(logs_.lines(),
              Contains(logLine("error", "controller-transaction",
                               "Could not read cached transactions for [K1]. [open " +
                                   fileOf(kKeyId).string() + ": No such file or directory]")));
  EXPECT_THAT(statuses(), ElementsAre("K1 UPDATED"));
  EXPECT_THAT(notifications(), ElementsAre(27));
}

TEST_F(TransactionControllerTest, WithoutStateEventsNoDownloadIsRecorded) {
  platform_.setSchedules(kKeyId, {schedule("T1", "L1")});
  start(false);
  get("/transactions");
  confirm(R"([{"lockId":"L1","transId":"T1"}])");
  EXPECT_FALSE(fs::exists(fileOf(kKeyId)));
  // The flag turns off only the event log; both status calls are still made.
  EXPECT_THAT(statuses(), ElementsAre("K1 PENDING", "K1 UPDATED"));
  EXPECT_THAT(notifications(), IsEmpty());
}

TEST_F(TransactionControllerTest, ASlowStatusUpdateHoldsUpNoFileOfTheCache) {
  platform_.setSchedules(kKeyId, {schedule("T2", "L2")});
  platform_.setMaxEnd(kKeyId, std::nullopt);
  start(true);
  writePendingPage({{"L1", "T1"}});
  // Another key's page, long expired; its name sorts after the confirming key's.
  {
    // The lock must be gone before the requests below, hence the block of its own.
    const auto held = cache_->lock("K2");
    cache_->write(held, {{"L9", "T9"}});
  }
  // Set after the write, which would itself give the file a fresh time.
  setModified(fileOf("K2"), Clock::now() - std::chrono::minutes(10));

  fakes::Answer slow;
  slow.waitForRelease = true;
  // Only the next status call is held. The "PENDING" call of the download further down is answered
  // at once; otherwise the test would block itself.
  platform_.answerOnce(PlatformCall::UpdateTransactionStatus, slow);
  auto confirmation = std::async(std::launch::async,
                                 [&] { return confirm(R"([{"lockId":"L1","transId":"T1"}])"); });
  // Once the "UPDATED" call has arrived, the confirmation has removed the file and should have let
  // go of the key's lock, which is what the two tasks below depend on.
  ASSERT_TRUE(platform_.peer().waitForRequests(1, std::chrono::seconds(30)));

  // While the platform holds the "UPDATED" call, the expiry pass and a new download of the same
  // key both get through.
  auto pass = std::async(std::launch::async, [&] { cache_->expirePass(); });
  auto page = std::async(std::launch::async, [&] { return get("/transactions"); });
  // Well within the pool's time-out, which would end the held call by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const bool passDone = pass.wait_until(deadline) == std::future_status::ready;
  const bool pageDone = page.wait_until(deadline) == std::future_status::ready;
  const bool otherKeyExpired = !fs::exists(fileOf("K2"));
  // Shows that the other two finished while the call was still held, not after it had ended.
  const bool confirmationHeld =
      confirmation.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // Released before the checks, because the future of std::async waits in its destructor and the
  // confirmation cannot finish until the platform answers.
  platform_.peer().release();

  EXPECT_TRUE(passDone);
  EXPECT_TRUE(pageDone);
  EXPECT_TRUE(otherKeyExpired);
  EXPECT_TRUE(confirmationHeld);
  EXPECT_EQ(confirmation.get().body, "true\n");
  EXPECT_EQ(page.get().status, 200);
  pass.get();
  // The new page is the key's pending one; the confirmed page is gone.
  EXPECT_EQ(readText(fileOf(kKeyId)), fileText(std::vector<transactionConfirmation>{{"L2", "T2"}}));
  // In order of arrival: "UPDATED" reached the platform first although it was answered last.
  EXPECT_THAT(statuses(), ElementsAre("K1 UPDATED", "K1 PENDING"));
  // 28 comes from the expiry of K2's page, which happened while the confirmation was still
  // waiting. 27 follows only after the release, since the download is recorded after the status
  // call returns.
  EXPECT_THAT(notifications(), ElementsAre(28, 27));
}

TEST_F(TransactionControllerTest, ABodyThatDoesNotBindLeavesTheCacheAlone) {
  start();
  writePendingPage({{"L1", "T1"}});
  // An old time makes even a rewrite with the same text visible, so the comparison at the end
  // shows that the file was not touched at all.
  setModified(fileOf(kKeyId), Clock::now() - std::chrono::minutes(10));
  const Clock::time_point before = modified(fileOf(kKeyId));
  // An empty body is refused although "[]" and "null" are accepted. The others are a cut-off text,
  // a number as lock id, an object in place of the list, and good JSON under the wrong content
  // type, which gives 415 instead of 400.
  const struct {
    std::string body;
    std::string contentType;
    int status;
  } cases[] = {
      {"", "application/json", 400},
      {"[{", "application/json", 400},
      {R"([{"lockId":1}])", "application/json", 400},
      {R"({"lockId":"L1"})", "application/json", 400},
      {R"([{"lockId":"L1","transId":"T1"}])", "text/plain", 415},
  };
  for (const auto& c : cases) {
    logs_.clear();
    const auto response = confirm(c.body, tokenFor(kKeyId), c.contentType);
    EXPECT_EQ(response.status, c.status) << c.body;
    const auto lines = logs_.lines();
    ASSERT_EQ(lines.size(), 1u) << c.body;
    EXPECT_EQ(lines[0].module, "controller-event");
    EXPECT_THAT(lines[0].message,
                ::testing::StartsWith("Could not bind transaction confirmation request body. "
                                      "[code=" +
                                      std::to_string(c.status) + ", message="));
  }
  EXPECT_EQ(modified(fileOf(kKeyId)), before);
  // Binding comes before the cache lock and before any call, so a refused body changes nothing on
  // either side.
  EXPECT_TRUE(platform_.calls().empty());
}

// ---- A cache that cannot record ----------------------------------------------------------------

TEST_F(TransactionControllerTest, APageTheCacheCannotRecordIsAnswered500WithNullAndHandedOutNot) {
  platform_.setSchedules(kKeyId, {schedule("T1", "L1"), schedule(nullptr, "L2")});
  // A token that the page would extend: the session goes with the page.
  platform_.setMaxEnd(kKeyId, web::unixSecondsNow() + 7200);
  // The cache directory's path holds a regular file: no key's file can be made in it.
  writeText(directory_, "not a directory");
  // The file has to be in place before this call: createDirectory() then finds the path taken, and
  // the server must start all the same.
  start(true);
  for (const std::string route : {"/transactions", "/transactions/lock/perspective"}) {
    logs_.clear();
    const auto response = get(route);
    EXPECT_EQ(response.status, 500) << route;
    // The session was already extended at this point, but a bare null carries neither it nor the
    // schedules, so the key has nothing it would later have to confirm.
    EXPECT_EQ(response.body, "null\n") << route;
    EXPECT_THAT(logs_.lines(),
                Contains(logLine("error", "controller-transaction",
                                 "Could not create cached transactions for [K1]. [open " +
                                     fileOf(kKeyId).string() + ": Not a directory]")))
        << route;
  }
  EXPECT_EQ(readText(directory_), "not a directory");
  // The pending state was set before the page was built; nothing claims a download.
  EXPECT_THAT(statuses(), ElementsAre("K1 PENDING", "K1 PENDING"));
  EXPECT_THAT(notifications(), IsEmpty());
}

TEST_F(TransactionControllerTest, AConfirmationWhoseFileCannotBeRemovedIsAnswered500) {
  start(true);
  // A directory stands where the key's file would be: nothing reads from it and it cannot go.
  fs::create_directories(fileOf(kKeyId) / "inside");
  // The read fails and counts as an empty page, so the request takes the all-confirmed path.
  // Removing a directory that is not empty then fails, and that failure must stop the "UPDATED"
  // call.
  const auto response = confirm(R"([{"lockId":"L1","transId":"T1"}])");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "null\n");
  EXPECT_THAT(logs_.lines(), Contains(logLine("error", "controller-transaction",
                                              "Could not remove cached transactions for [K1]")));
  EXPECT_TRUE(fs::is_directory(fileOf(kKeyId) / "inside"));
  EXPECT_THAT(statuses(), IsEmpty());
  EXPECT_THAT(notifications(), IsEmpty());
}

TEST_F(TransactionControllerTest, OnAFullDiskThePlatformHearsOnlyWhatTheFileHolds) {
  // Has to come before start(), which creates the cache directory on this file system. Being a
  // local, it goes before the fixture deletes root_.
  SmallFileSystem small(root_ / "data");
  // Mounting needs rights that not every environment grants, so the test is skipped there and does
  // not fail.
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
  platform_.setSchedules(kKeyId,
                         {schedule("T1", "L1"), schedule("T2", "L2"), schedule("T3", "L3")});
  platform_.setMaxEnd(kKeyId, std::nullopt);
  start(true);
  ASSERT_EQ(get("/transactions").status, 200);
  const std::string page = readText(fileOf(kKeyId));
  // Filled only after the first download, so that there is a complete old page to lose.
  ASSERT_TRUE(small.fill("filler"));
  platform_.clearReceived();

  // One of three confirmed, but the rest cannot be written: the old file still lists all three.
  auto response = confirm(R"([{"lockId":"L2","transId":"T2"}])");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "null\n");
  // The new text replaces the file only in a final rename, so a write that runs out of space
  // leaves the old entries whole and the key can send the same confirmation again.
  EXPECT_EQ(readText(fileOf(kKeyId)), page);
  // A new page cannot be recorded either; the pending one stays.
  for (const std::string route : {"/transactions", "/transactions/lock/perspective"}) {
    response = get(route);
    EXPECT_EQ(response.status, 500) << route;
    EXPECT_EQ(response.body, "null\n") << route;
  }
  EXPECT_EQ(readText(fileOf(kKeyId)), page);
  // Both failed downloads had already set the pending state, because that call comes before the
  // page is recorded.
  EXPECT_THAT(statuses(), ElementsAre("K1 PENDING", "K1 PENDING"));

  // With room again the confirmation goes through as usual.
  small.free("filler");
  EXPECT_EQ(confirm(R"([{"lockId":"L2","transId":"T2"}])").body, "true\n");
  EXPECT_EQ(readText(fileOf(kKeyId)),
            fileText(std::vector<transactionConfirmation>{{"L1", "T1"}, {"L3", "T3"}}));
  // Still the two calls from above: the confirmation went through but left entries, so it sent no
  // status.
  EXPECT_THAT(statuses(), ElementsAre("K1 PENDING", "K1 PENDING"));
  EXPECT_THAT(notifications(), IsEmpty());
}

TEST_F(TransactionControllerTest, InAReadOnlyCacheAConfirmationSendsNoStatusUpdate) {
  platform_.setSchedules(kKeyId, {schedule("T1", "L1")});
  platform_.setMaxEnd(kKeyId, std::nullopt);
  start(true);
  writePendingPage({{"L1", "T1"}, {"L2", "T2"}});
  const std::string page = readText(fileOf(kKeyId));
  // Held in an optional so that the directory can be made writable again halfway through the test.
  // The pending page must be written before this line.
  std::optional<ImmutableDirectory> frozen(std::in_place, directory_);
  if (!frozen->ok()) GTEST_SKIP() << "cannot make a directory immutable here";

  // One case for each way a confirmation ends: entries remain and the file is rewritten, or none
  // remain and it is removed. Both change the directory, which is frozen here.
  const struct {
    std::string body;
    std::string what;
  } cases[] = {
      {R"([{"lockId":"L1","transId":"T1"}])", "the rest cannot be rewritten"},
      {R"([{"lockId":"L1","transId":"T1"},{"lockId":"L2","transId":"T2"}])",
       "the file cannot be removed"},
  };
  for (const auto& c : cases) {
    const auto response = confirm(c.body);
    EXPECT_EQ(response.status, 500) << c.what;
    EXPECT_EQ(response.body, "null\n") << c.what;
    EXPECT_EQ(readText(fileOf(kKeyId)), page) << c.what;
  }
  const auto download = get("/transactions");
  EXPECT_EQ(download.status, 500);
  EXPECT_EQ(download.body, "null\n");
  EXPECT_EQ(readText(fileOf(kKeyId)), page);
  // This call belongs to the failed download; the two failed confirmations sent nothing.
  EXPECT_THAT(statuses(), ElementsAre("K1 PENDING"));
  EXPECT_THAT(notifications(), IsEmpty());

  // The same confirmation succeeds once the directory can change, so a client that got 500 can
  // simply repeat it.
  frozen.reset();
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"},{"lockId":"L2","transId":"T2"}])").body,
            "true\n");
  EXPECT_FALSE(fs::exists(fileOf(kKeyId)));
  EXPECT_THAT(statuses(), ElementsAre("K1 PENDING", "K1 UPDATED"));
  EXPECT_THAT(notifications(), ElementsAre(27));
}

// ---- Tokens and key ids -------------------------------------------------------------------------

TEST_F(TransactionControllerTest, ATokenWithoutAKeyIdIsRefusedBeforeAnythingHappens) {
  platform_.setSchedules(kKeyId, {schedule("T1", "L1")});
  start();
  // Both tokens are properly signed and current. One has a null key id and the other a number, and
  // neither counts as a key id.
  const std::string token = tokenForClaims(claimsFor(nullptr, inOneHour()));
  const std::string numeric = tokenForClaims(claimsFor(42, inOneHour()));
  for (const std::string& t : {token, numeric}) {
    for (const std::string route :
         {"/transactions", "/transactions/lock/perspective", "/transactions/dynamic"}) {
      const auto response = get(route, t);
      EXPECT_EQ(response.status, 500) << route;
      // This is the server's general error body and not the controller's null: reading the key id
      // is the first step of every handler and ends the request there.
      EXPECT_EQ(response.body, R"({"message":"Internal Server Error"})"
                               "\n");
    }
    EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])", t).status, 500);
  }
  EXPECT_TRUE(platform_.calls().empty());
  EXPECT_TRUE(fs::is_empty(directory_));
}

TEST_F(TransactionControllerTest, HostileKeyIdsReachThePlatformEscapedAndNeverLeaveTheDirectory) {
  start();
  fs::create_directories(directory_ / "a");
  std::ofstream(root_ / "data" / "x") << "outside";
  // None of these names a file directly inside the cache directory. For such a key the failed
  // write is accepted, so its page goes out with 200 but is not recorded; for any other key the
  // same failure gives 500.
  const std::string hostile[] = {"../x", "a/b", "..", "."};
  for (const std::string& keyId : hostile) {
    fakes::FakeKey key;
    key.keyId = keyId;
    platform_.putKey(key);
    platform_.setSchedules(keyId, {schedule("T1", "L1")});
  }
  for (const std::string& keyId : hostile) {
    platform_.clearReceived();
    const auto page = get("/transactions", tokenFor(keyId));
    EXPECT_EQ(page.status, 200) << keyId;
    EXPECT_EQ(nlohmann::json::parse(page.body)["transactions"].size(), 1u);
    ASSERT_EQ(platform_.received(PlatformCall::TransactionPage).size(), 1u);
    // The path value arrives as the key id itself, so a slash or dots in it did not change which
    // platform path was called.
    EXPECT_EQ(platform_.received(PlatformCall::TransactionPage)[0].pathValue, keyId);
    // The key has no pending page: its confirmation takes the all-confirmed road.
    EXPECT_EQ(confirm(R"([])", tokenFor(keyId)).body, "true\n");
    EXPECT_THAT(statuses(), ElementsAre(keyId + " PENDING", keyId + " UPDATED"));
  }
  // "../x" taken from the cache directory would lead to exactly this file, so its text shows that
  // it was neither written nor removed.
  EXPECT_EQ(readText(root_ / "data" / "x"), "outside");
  EXPECT_TRUE(fs::is_empty(directory_ / "a"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "data")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Besides the two names made beforehand nothing has appeared next to the cache directory.
  EXPECT_THAT(names, ElementsAre("transactions", "x"));
}

// ---- Concurrency --------------------------------------------------------------------------------

TEST_F(TransactionControllerTest, ManyKeysDownloadAndConfirmAtOnce) {
  // Each thread works on a key of its own, so the locks of different keys are taken side by side
  // while one key's steps stay in order: download, first confirmation, last confirmation.
  constexpr int kKeys = 12;
  for (int k = 0; k < kKeys; ++k) {
    const std::string keyId = "key-" + std::to_string(k);
    fakes::FakeKey key;
    key.keyId = keyId;
    platform_.putKey(key);
    platform_.setSchedules(keyId, {schedule(keyId + "-T1", "L1"), schedule(keyId + "-T2", "L2")});
  }
  start();
  std::vector<std::thread> keys;
  std::atomic<int> failures{0};
  for (int k = 0; k < kKeys; ++k) {
    // k is captured by value because the loop goes on changing it while the threads run.
    keys.emplace_back([&, k] {
      const std::string keyId = "key-" + std::to_string(k);
      const std::string token = tokenFor(keyId);
      if (get("/transactions", token).status != 200) ++failures;
      if (readText(fileOf(keyId)) != fileText(std::vector<transactionConfirmation>{
                                         {"L1", keyId + "-T1"}, {"L2", keyId + "-T2"}})) {
        ++failures;
      }
      confirm(R"([{"lockId":"L1","transId":")" + keyId + R"(-T1"}])", token);
      if (readText(fileOf(keyId)) !=
          fileText(std::vector<transactionConfirmation>{{"L2", keyId + "-T2"}})) {
        ++failures;
      }
      confirm(R"([{"lockId":"L2","transId":")" + keyId + R"(-T2"}])", token);
      if (fs::exists(fileOf(keyId))) ++failures;
    });
  }
  for (auto& thread : keys) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Two calls per key, "PENDING" and "UPDATED", which makes 24; the confirmation in between adds
  // none.
  EXPECT_EQ(platform_.count(PlatformCall::UpdateTransactionStatus), 2u * kKeys);
  // Parentheses are needed here: they make twelve elements of 27, where braces would make a list
  // of the two numbers 12 and 27.
  EXPECT_EQ(notifications(), std::vector<std::int64_t>(kKeys, 27));
}

TEST_F(TransactionControllerTest, AConfirmationRacingTheExpiryAndANewPageLosesNothing) {
  // Old page {A, B}; the new page {C, D}. Whatever order the three take, the file ends as the new
  // page (or, once expired, as nothing), and it is never torn.
  platform_.setSchedules(kKeyId, {schedule("C", "L"), schedule("D", "L")});
  platform_.setMaxEnd(kKeyId, std::nullopt);
  start(true);
  // Confirming A finds no match on this page and writes it back unchanged, so it is the right end
  // state whether the confirmation runs before or after the download.
  const std::string newPage =
      fileText(std::vector<transactionConfirmation>{{"L", "C"}, {"L", "D"}});
  // The texts a reader may find: the old page, the old page without A, and the new page. A file
  // cut short or empty is none of them and counts as torn.
  const std::set<std::string> whole = {
      fileText(std::vector<transactionConfirmation>{{"L", "A"}, {"L", "B"}}),
      fileText(std::vector<transactionConfirmation>{{"L", "B"}}), newPage};

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Reads without the key's lock on purpose, so it sees the file at any moment of a change. A
  // missing file is allowed, since a page can be removed at any time.
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(fileOf(kKeyId), std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      if (!whole.contains(text.str())) ++torn;
    }
  });

  for (int round = 0; round < 20; ++round) {
    const bool expire = round % 2 == 1;
    // In odd rounds the cache's clock runs 120 seconds ahead, which is past the minute a page may
    // wait, so a file written just now is already due for expiry.
    clockAhead_ = expire ? std::chrono::seconds(120) : std::chrono::seconds(0);
    writePendingPage({{"L", "A"}, {"L", "B"}});
    // Held while the three threads start, so that none of them can finish before the others have
    // begun. writePendingPage() has already given the lock back by this point.
    std::optional<TransactionCache::KeyLock> held(cache_->lock(kKeyId));
    std::thread confirmation([&] { confirm(R"([{"lockId":"L","transId":"A"}])"); });
    std::thread page([&] { get("/transactions"); });
    std::thread pass([&] { cache_->expirePass(); });
    // Let the platform hand out the page, so that all three meet at the key's lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The platform's records are not cleared between rounds, so round 0 waits for one "PENDING"
    // call, round 1 for two, and so on. The deadline keeps a lost call from hanging the test.
    while (pendingCount() < static_cast<std::size_t>(round + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held.reset();
    confirmation.join();
    page.join();
    pass.join();

    if (fs::exists(fileOf(kKeyId))) {
      // Whichever thread comes first, the old page must not return over the new one.
      EXPECT_EQ(readText(fileOf(kKeyId)), newPage) << round;
    } else {
      // Only the expiry may take the new page away.
      EXPECT_TRUE(expire) << round;
    }
  }
  done = true;
  // The reader has to be joined before its count is compared and before the fixture deletes the
  // directory it reads from.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- Set-up -------------------------------------------------------------------------------------

TEST(TransactionControllerSetup, RegistersTheFourRoutesAndMakesTheCacheDirectory) {
  testsupport::LogCapture logs;
  const fs::path root =
      fs::temp_directory_path() / ("transaction-setup-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  {
    // This block ends before the directory is deleted, so the server, services and pool are gone
    // by then.
    FakePlatform platform;
    platform.setSchedules(kKeyId, {schedule("T1", "L1")});
    platform.setDynamicTransaction(kKeyId, 3, schedule("D", "L"));
    auto pool = testsupport::makePool(platform.url());
    service::OrvanTransactionService transactionService(*pool);
    service::OrvanKeyService keyService(*pool);
    web::testing::CapturedOutput output;
    web::Server server(web::ServerOptions{output.output(), {}});
    common::Config config;
    // The data directory is given with its trailing slash, and the cache is expected in
    // "transactions" right below it.
    config.App.DataDir = root.string() + "/";
    config.App.LogStateEvents = true;
    config.JWT.Secret = kSecret;
    web::Group& api = server.group("/wendal/api/v1");
    // The token check is put on the group before the routes are added; the handlers take the key
    // id and expiry from the token it accepts.
    api.use(web::bearerToken(kSecret));
    // The returned cache can be dropped here, since the controller held by the routes has its own
    // share of it.
    SetupTransactionController(server, api, config, transactionService, keyService);
    EXPECT_TRUE(fs::is_directory(root / "transactions"));

    auto http = server.listen("127.0.0.1:0");
    http->start();
    // Opens a new connection for every request. If no response can be read, a default one is
    // returned, and the status check fails instead of the test crashing.
    auto send = [&](const std::string& method, const std::string& target,
                    const std::string& body = "") {
      web::testing::RawConnection connection(http->port());
      std::string text = method + " /wendal/api/v1" + target +
                         " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + tokenFor(kKeyId) +
                         "\r\nContent-Type: application/json\r\n";
      // Only POST carries a body, and its length has to be stated so that the server knows where
      // the request ends.
      if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      connection.send(text + "\r\n" + body);
      return connection.readResponse().value_or(web::testing::RawResponse{});
    };
    EXPECT_EQ(send("GET", "/transactions").status, 200);
    // Shows that the routes write into the directory made from the configuration. The grouped
    // download that follows writes the same single entry again, so one confirmation is enough to
    // empty the page.
    EXPECT_EQ(readText(root / "transactions" / kKeyId),
              fileText(std::vector<transactionConfirmation>{{"L1", "T1"}}));
    EXPECT_EQ(send("GET", "/transactions/lock/perspective").status, 200);
    EXPECT_EQ(send("GET", "/transactions/dynamic?rfId=3").status, 200);
    EXPECT_EQ(send("POST", "/transactions", R"([{"lockId":"L1","transId":"T1"}])").body, "true\n");
    EXPECT_FALSE(fs::exists(root / "transactions" / kKeyId));
    // The path is known but has no DELETE route, so the answer is 405 and not 404.
    EXPECT_EQ(send("DELETE", "/transactions").status, 405);
    // Stopped while the services, pool and platform declared above are still alive, because
    // running handlers use them.
    http->stop();
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace controller
