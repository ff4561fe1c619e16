// End to end: keys download their transactions (as a list, by lock and dynamically), confirm them
// and let them expire, with the real vorl-wendal against the fake platform; the cache files are
// read straight from the disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform.h"
#include "tests/wendal/test_files.h"
#include "tests/wendal/test_tokens.h"
#include "tests/wendal/wendal_fixture.h"

namespace wendal_test {
namespace {

namespace fs = std::filesystem;
using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One path serves both directions: get() downloads the list from it and confirm() posts
// confirmations to it. kByLock and kDynamic are only read.
constexpr const char* kList = "/wendal/api/v1/transactions";
constexpr const char* kByLock = "/wendal/api/v1/transactions/lock/perspective";
constexpr const char* kDynamic = "/wendal/api/v1/transactions/dynamic";
// The fixture registers this key with the fake platform, and it is the default key of get() and
// confirm().
constexpr const char* kKey = "key-1";

// A null transId stands for a schedule without a transaction id: the downloaded page then shows a
// made-up one ("deadbeef-1"), the dynamic answer an empty one. The record names kKey even when a
// test stores it for another key. The default end of 2000 is long past as Unix seconds, so a test
// that needs a running schedule must pass its own.
nlohmann::json schedule(const nlohmann::json& transId, const nlohmann::json& lockId,
                        std::int64_t end = 2000) {
  return fakes::scheduleRecord(kKey, transId, lockId, end);
}

// The cache file text of these (lock id, transaction id) entries.
std::string cacheText(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The layout is spelled out by hand because the tests compare the file byte for byte: one space
  // before each brace, two before each member, a comma between entries and no newline after the
  // closing bracket. The ids go through the JSON library only to be quoted and escaped. No entries
  // would give "[", a newline and "]".
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += "\n {\n  \"lockId\": " + nlohmann::json(entries[i].first).dump() +
            ",\n  \"transId\": " + nlohmann::json(entries[i].second).dump() + "\n }";
    if (i + 1 < entries.size()) text += ",";
  }
  return text + "\n]";
}

// Moves the file's last write `age` into the past.
void age(const fs::path& path, std::chrono::seconds age) {
  // setModified asserts that the file exists. Its fatal failure ends only that helper, so a test
  // that must not go on without the new time wraps this call in ASSERT_NO_FATAL_FAILURE.
  setModified(path, std::chrono::system_clock::now() - age);
}

// Polls `done` on the calling thread every 20 ms. The condition is tested before the clock, so one
// that already holds succeeds whatever the deadline. False means the deadline passed, which
// callers turn into a failure with ASSERT_TRUE. The steady clock keeps the wait independent of
// changes to the system time.
bool waitFor(const std::function<bool()>& done,
             std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The fixture for all tests here. Its constructor registers kKey and prepares the data directory
// without starting the program, so that a test can still set schedules, change `config` or spoil
// the directories before startWendal(). The helpers then look at the three places where an effect
// shows: the cache file on disk, the calls the platform received and the program's log records.
class TransactionsTest : public WendalTest {
 protected:
  TransactionsTest() {
    fakes::FakeKey key;
    key.keyId = kKey;
    platform.putKey(key);
    config.logStateEvents = true;
    // The program makes only the cache directory itself; its parent must exist.
    fs::create_directories(wendal.dataDir());
  }

  // The key id is appended as it stands, so this gives a file inside the cache directory only for
  // ids that are plain names; "../x" would lead out of it.
  fs::path fileOf(const std::string& keyId) const { return fs::path(wendal.cacheDir()) / keyId; }

  // The key is named only by the token, never by the target. Each request gets a new token that
  // lasts an hour, so no long wait in a test can let it run out.
  RawResponse get(const std::string& target, const std::string& keyId = kKey) const {
    return wendal.get(target, bearer(sessionToken(keyId)));
  }
  // The body is a JSON array of lockId and transId pairs, and "[]" confirms nothing. The whole
  // response is returned because refused confirmations are checked by status as well as by body.
  RawResponse confirm(const std::string& body, const std::string& keyId = kKey) const {
    return wendal.postJson(kList, body, bearer(sessionToken(keyId)));
  }

  // Entries read "key-1 PENDING", in the order the platform received them.
  // platform.clearReceived() empties this list too, so after it a test sees only later updates.
  std::vector<std::string> statuses() const { return platform.statusUpdates(); }
  // "<keyId> <notification id>" of each event-log post.
  std::vector<std::string> notifications() const {
    std::vector<std::string> sent;
    for (const auto& request : platform.received(PlatformCall::LogEvent)) {
      const auto event = request.json();
      // The defaults turn a missing field into "?" or -1, which shows up as a mismatch in the
      // expected list instead of an exception that hides what was sent.
      sent.push_back(event.value("keyId", "?") + " " +
                     std::to_string(event.value("notificationId", -1)));
    }
    return sent;
  }
  // Both the level and the whole message must match. For messages that end in a time or a system
  // error text, messagesStartingWith() compares only the fixed beginning.
  std::size_t records(const std::string& level, const std::string& message) const {
    std::size_t count = 0;
    for (const auto& record : wendal.errorRecords()) {
      if (record.value("level", "") == level && record.value("message", "") == message) ++count;
    }
    return count;
  }
  std::vector<std::string> messagesStartingWith(const std::string& start) const {
    std::vector<std::string> found;
    for (const auto& record : wendal.errorRecords()) {
      const std::string message = record.value("message", "");
      if (message.starts_with(start)) found.push_back(message);
    }
    return found;
  }
};

// ---- The main road ------------------------------------------------------------------------------

TEST_F(TransactionsTest, AKeyDownloadsItsPageConfirmsItAndThePlatformHearsOfEachStep) {
  // The second schedule has no transaction id. The id made for it must be the same in the answer
  // and in the cache file, since the key can confirm only the id it was given.
  platform.setSchedules(kKey, {schedule("T1", "L1"), schedule(nullptr, "L2")});
  // With no latest end there is no reason to renew the token, so the answer has no session part
  // and its body can be compared as fixed text.
  platform.setMaxEnd(kKey, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(startWendal());

  const auto page = get(kList);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body,
            R"({"transactions":[{"id":"T1","lock":{"id":"L1","serial":88,"rfId":77,)"
            R"("description":"front door"},"operation":"OPEN","start":1000,"end":2000,)"
            R"("longitude":1.5,"latitude":2.5},{"id":"deadbeef-1","lock":{"id":"L2","serial":88,)"
            R"("rfId":77,"description":"front door"},"operation":"OPEN","start":1000,"end":2000,)"
            R"("longitude":1.5,"latitude":2.5}]})"
            "\n");
  std::vector<std::string> targets;
  for (const auto& request : platform.received()) targets.push_back(request.request.target);
  // ElementsAre also checks the order: the latest end is asked for first, then the page, and
  // PENDING is reported last.
  EXPECT_THAT(targets,
              ElementsAre("/orvanservice/transaction/for/softkey/max/transaction/key-1",
                          "/orvanservice/transaction/for/softkey/id/key-1?offset=0&limit=200",
                          "/orvanservice/key/update/transstatus/by/id/key-1?status=PENDING"));
  EXPECT_EQ(readText(fileOf(kKey)), cacheText({{"L1", "T1"}, {"L2", "deadbeef-1"}}));
  // One line is expected for each transaction; both schedules share the same position, hence the
  // count of 2.
  EXPECT_TRUE(wendal.waitForOutputLines("Longitude [1.500000]", 2));
  EXPECT_TRUE(wendal.waitForOutputLines("Latitude [2.500000]", 2));

  platform.clearReceived();
  // A partial confirmation stays local: the file is rewritten with the remaining entry and the
  // platform hears nothing until the last one is confirmed.
  EXPECT_EQ(confirm(R"([{"lockId":"L2","transId":"deadbeef-1"}])").body, "true\n");
  EXPECT_EQ(readText(fileOf(kKey)), cacheText({{"L1", "T1"}}));
  EXPECT_TRUE(platform.received().empty());

  // Confirming the last entry removes the file rather than leaving an empty list, and only then
  // are UPDATED and notification 27 sent, in that order.
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])").body, "true\n");
  EXPECT_FALSE(fs::exists(fileOf(kKey)));
  targets.clear();
  for (const auto& request : platform.received()) targets.push_back(request.request.target);
  EXPECT_THAT(targets,
              ElementsAre("/orvanservice/key/update/transstatus/by/id/key-1?status=UPDATED",
                          "/orvanservice/elstaticlock"));
  const auto event = platform.received(PlatformCall::LogEvent)[0].json();
  EXPECT_EQ(event.value("keyId", ""), kKey);
  EXPECT_EQ(event.value("notificationId", 0), 27);
}

TEST_F(TransactionsTest, TheLockPerspectiveAndTheDynamicTransaction) {
  // The token that get() sends lasts 3600 s, so a schedule ending in 7200 s outlives it. That is
  // what makes the answer carry a new session.
  const std::int64_t maxEnd = nowSeconds() + 7200;
  platform.setSchedules(kKey,
                        {schedule("T1", "L1", maxEnd), schedule("T2", "L1"), schedule("T3", "L2")});
  // The transaction is tied to rfId 4242. The later request without an rfId reaches the platform
  // as apRfId=0, finds nothing and is answered with an empty object.
  platform.setDynamicTransaction(kKey, 4242, schedule(nullptr, "L5"));
  // The half second checks the rounding: the grace counts as 90 whole seconds in the expected
  // expiry, maxEnd + 90.
  config.scheduleGrace = "90.5s";
  ASSERT_NO_FATAL_FAILURE(startWendal());

  const auto page = get(kByLock);
  EXPECT_EQ(page.status, 200);
  const auto body = nlohmann::json::parse(page.body);
  ASSERT_EQ(body["locks"].size(), 2u);
  // Grouping by lock id leaves the order of the locks in the answer open, while the order of the
  // transactions within a lock is still checked.
  std::map<std::string, std::vector<std::string>> byLock;
  for (const auto& lock : body["locks"]) {
    EXPECT_EQ(lock["longitude"], 18.5);
    for (const auto& t : lock["transactions"]) {
      EXPECT_FALSE(t.contains("lock"));
      byLock[lock["id"]].push_back(t["id"]);
    }
  }
  EXPECT_THAT(byLock["L1"], ElementsAre("T1", "T2"));
  EXPECT_THAT(byLock["L2"], ElementsAre("T3"));
  EXPECT_EQ(platform.received(PlatformCall::TransactionPage)[0].request.query,
            "offset=0&limit=1000");
  // The cache file has no grouping by lock: L1 appears twice, once for each transaction, so
  // confirmations work alike for both kinds of download.
  EXPECT_EQ(readText(fileOf(kKey)), cacheText({{"L1", "T1"}, {"L1", "T2"}, {"L2", "T3"}}));
  EXPECT_TRUE(wendal.waitForOutputLines("Max end time " + std::to_string(maxEnd)));

  // The token ran out before the last schedule: a new one lasts until its end plus 90 s.
  ASSERT_TRUE(body.contains("session"));
  EXPECT_EQ(body["session"]["exp"], maxEnd + 90);
  EXPECT_EQ(body["session"]["expIn"], 3600);
  const auto token = decodeJwt(body["session"]["token"].get<std::string>());
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->signatureValid);
  // The text is compared instead of the parsed object because nlohmann::json sorts its members,
  // which would hide a change in the order of the claims.
  EXPECT_EQ(token->claimsText, R"({"userId":"user-1","sessionCookie":"JSESSIONID=cookie-1",)"
                               R"("orvanToken":"orvan-token-1","keyId":"key-1","exp":)" +
                                   std::to_string(maxEnd + 90) + "}");

  platform.clearReceived();
  const auto dynamic = get(std::string(kDynamic) + "?rfId=4242");
  EXPECT_EQ(dynamic.body,
            R"({"lock":{"id":"L5","serial":88,"rfId":77,"description":"front door",)"
            R"("longitude":18.5,"latitude":-33.25,"transactions":[{"id":"","operation":"OPEN",)"
            R"("start":1000,"end":2000,"longitude":1.5,"latitude":2.5}]}})"
            "\n");
  EXPECT_EQ(get(kDynamic).body, "{}\n");
  std::vector<std::string> targets;
  for (const auto& request : platform.received()) targets.push_back(request.request.target);
  EXPECT_THAT(targets, ElementsAre("/orvanservice/dynamic/for/softkey/key-1?apRfId=4242",
                                   "/orvanservice/dynamic/for/softkey/key-1?apRfId=0"));
}

// ---- Failures -----------------------------------------------------------------------------------

TEST_F(TransactionsTest, PlatformFailuresAnswerNullOr418AndKeepThePendingPage) {
  platform.setSchedules(kKey, {schedule("T1", "L1")});
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // This first download leaves a pending page. Every failure below must keep its bytes, and
  // clearing the received calls afterwards lets the final check demand that no status update came
  // from a failed request.
  ASSERT_EQ(get(kList).status, 200);
  const std::string pending = readText(fileOf(kKey));
  platform.clearReceived();

  // The platform does not answer the page query.
  platform.answerAlways(PlatformCall::TransactionPage, FakePlatform::noAnswer());
  for (const char* route : {kList, kByLock}) {
    const auto answer = get(route);
    EXPECT_EQ(answer.status, 500) << route;
    EXPECT_EQ(answer.body, "null\n") << route;
  }
  platform.clearAnswers(PlatformCall::TransactionPage);

  // The key is suspended.
  platform.suspendKey(kKey);
  for (const char* route : {kList, kByLock}) {
    const auto answer = get(route);
    EXPECT_EQ(answer.status, 418) << route;
    EXPECT_EQ(answer.body, R"({"zarq":"ZARQ_KEY_SUSPENDED","message":"your key is suspended"})"
                           "\n");
  }
  EXPECT_EQ(records("error", "Key [key-1] suspended"), 2u);

  // The latest-end query fails; the page is not even asked for.
  platform.answerAlways(PlatformCall::MaxTransactionEnd, FakePlatform::reply(503, 503, nullptr));
  // The earlier failures have already asked for pages, so the check is that this count does not
  // grow. The key is also still suspended, yet the answers are 500 and not 418: the failed
  // latest-end query decides them.
  const std::size_t pagesAsked = platform.count(PlatformCall::TransactionPage);
  for (const char* route : {kList, kByLock}) {
    const auto answer = get(route);
    EXPECT_EQ(answer.status, 500) << route;
    EXPECT_EQ(answer.body, "null\n") << route;
  }
  EXPECT_EQ(platform.count(PlatformCall::TransactionPage), pagesAsked);
  EXPECT_EQ(records("error",
                    "Could not retrieve max transaction for key [key-1]. [could not retrieve "
                    "transaction end]"),
            2u);

  platform.answerAlways(PlatformCall::DynamicTransaction, FakePlatform::noAnswer());
  const auto dynamic = get(kDynamic);
  EXPECT_EQ(dynamic.status, 500);
  EXPECT_EQ(dynamic.body, "null\n");

  EXPECT_THAT(statuses(), IsEmpty());
  EXPECT_EQ(readText(fileOf(kKey)), pending);
}

TEST_F(TransactionsTest, WithoutItsDataDirectoryTheServiceServesButHandsOutNoPage) {
  // Takes away what the fixture's constructor made. The program creates only the cache directory,
  // so with the parent gone no cache file can be opened, and the parent must not reappear.
  fs::remove_all(wendal.dataDir());
  platform.setSchedules(kKey, {schedule("T1", "L1")});
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const auto page = get(kList);
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "null\n");
  EXPECT_FALSE(fs::exists(wendal.dataDir()));
  EXPECT_THAT(messagesStartingWith("Could not create cached transactions for [key-1]. [open "),
              ::testing::SizeIs(1));
  // Nothing is pending: a confirmation takes the all-confirmed road.
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])").body, "true\n");
  // PENDING was sent although the page could not be stored and was not handed out, so this status
  // alone does not prove that a cache file exists.
  EXPECT_THAT(statuses(), ElementsAre("key-1 PENDING", "key-1 UPDATED"));
  EXPECT_EQ(wendal.get("/wendal/v1/ping").status, 200);
}

// ---- A cache that cannot record -----------------------------------------------------------------

TEST_F(TransactionsTest, ADownloadWhoseCacheFileCannotBeWrittenIsAnswered500WithNull) {
  platform.setSchedules(kKey, {schedule("T1", "L1"), schedule("T2", "L2")});
  // A regular file where the cache directory belongs: no key's file can be made.
  writeText(wendal.cacheDir(), "not a directory");
  ASSERT_NO_FATAL_FAILURE(startWendal());
  for (const char* route : {kList, kByLock}) {
    const auto answer = get(route);
    EXPECT_EQ(answer.status, 500) << route;
    EXPECT_EQ(answer.body, "null\n") << route;
  }
  // Opening a path below a regular file fails with ENOTDIR, which gives this system text. The
  // count of 2 is one record for each route.
  EXPECT_EQ(records("error", "Could not create cached transactions for [key-1]. [open " +
                                 fileOf(kKey).string() + ": Not a directory]"),
            2u);
  EXPECT_EQ(readText(wendal.cacheDir()), "not a directory");
  EXPECT_THAT(statuses(), ElementsAre("key-1 PENDING", "key-1 PENDING"));
  EXPECT_EQ(platform.count(PlatformCall::LogEvent), 0u);

  // Once the directory is there the page goes out, and only its position lines are written.
  fs::remove(wendal.cacheDir());
  fs::create_directory(wendal.cacheDir());
  ASSERT_EQ(get(kList).status, 200);
  EXPECT_EQ(readText(fileOf(kKey)), cacheText({{"L1", "T1"}, {"L2", "T2"}}));
  ASSERT_TRUE(wendal.waitForOutputLines("Latitude [2.500000]", 2));
  const auto lines = wendal.outputLines();
  // Two lines belong to the one download that succeeded. Had the two failed downloads printed
  // theirs as well, there would be 2 + 2 + 2 = 6.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Longitude [1.500000]"), 2);
}

TEST_F(TransactionsTest, OnAFullDiskThePlatformHearsOnlyWhatTheCacheFileHolds) {
  // Mounted before the program starts, so that the cache directory it creates lies on the small
  // file system.
  SmallFileSystem small(wendal.dataDir());
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
  platform.setSchedules(kKey, {schedule("T1", "L1"), schedule("T2", "L2"), schedule("T3", "L3")});
  ASSERT_NO_FATAL_FAILURE(startWendal());
  ASSERT_EQ(get(kList).status, 200);
  const std::string page = cacheText({{"L1", "T1"}, {"L2", "T2"}, {"L3", "T3"}});
  ASSERT_EQ(readText(fileOf(kKey)), page);
  // Filled only after the page is stored, so an intact file exists whose survival can be checked.
  ASSERT_TRUE(small.fill("filler"));
  platform.clearReceived();

  // One of three confirmed, but the rest cannot be written down.
  auto answer = confirm(R"([{"lockId":"L1","transId":"T1"}])");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "null\n");
  // The old page must survive whole. A rewrite that truncated the file in place would lose the
  // pending entries when the disk is full.
  EXPECT_EQ(readText(fileOf(kKey)), page);
  // A new page cannot be written either: none of it is handed out.
  answer = get(kList);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "null\n");
  EXPECT_EQ(readText(fileOf(kKey)), page);
  // One record comes from the confirmation, which had to rewrite the rest, and one from the new
  // page: both report a failed write with the same message.
  EXPECT_THAT(messagesStartingWith("Could not create cached transactions for [key-1]. ["),
              ::testing::SizeIs(2));
  // The received calls were cleared before both failures, so this single PENDING belongs to the
  // refused page and the failed confirmation sent nothing.
  EXPECT_THAT(statuses(), ElementsAre("key-1 PENDING"));

  // With room again the same confirmation is recorded, and the last ones end the download.
  small.free("filler");
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])").body, "true\n");
  EXPECT_EQ(readText(fileOf(kKey)), cacheText({{"L2", "T2"}, {"L3", "T3"}}));
  EXPECT_THAT(statuses(), ElementsAre("key-1 PENDING"));
  EXPECT_EQ(confirm(R"([{"lockId":"L2","transId":"T2"},{"lockId":"L3","transId":"T3"}])").body,
            "true\n");
  EXPECT_THAT(statuses(), ElementsAre("key-1 PENDING", "key-1 UPDATED"));
  EXPECT_THAT(notifications(), ElementsAre("key-1 27"));
}

TEST_F(TransactionsTest, InAReadOnlyCacheDirectoryAConfirmationSendsNoStatusUpdate) {
  platform.setSchedules(kKey, {schedule("T1", "L1"), schedule("T2", "L2")});
  ASSERT_NO_FATAL_FAILURE(startWendal());
  ASSERT_EQ(get(kList).status, 200);
  const std::string page = readText(fileOf(kKey));
  // Held in an optional so that the directory can be released in the middle of the test. If an
  // assertion or the skip ends the test earlier, the destructor still lifts the flag, without
  // which the directory could not be cleaned up.
  std::optional<ImmutableDirectory> frozen(std::in_place, wendal.cacheDir());
  if (!frozen->ok()) GTEST_SKIP() << "cannot make a directory immutable here";
  platform.clearReceived();

  // Part of the page (the rest cannot be rewritten) and all of it (the file cannot go).
  for (const char* body : {R"([{"lockId":"L1","transId":"T1"}])",
                           R"([{"lockId":"L1","transId":"T1"},{"lockId":"L2","transId":"T2"}])"}) {
    const auto answer = confirm(body);
    EXPECT_EQ(answer.status, 500) << body;
    EXPECT_EQ(answer.body, "null\n") << body;
    EXPECT_EQ(readText(fileOf(kKey)), page) << body;
  }
  // Only the confirmation of the whole page tries to remove the file; the partial one fails while
  // rewriting it, so this message appears once.
  EXPECT_EQ(records("error", "Could not remove cached transactions for [key-1]"), 1u);
  EXPECT_THAT(statuses(), IsEmpty());
  EXPECT_THAT(notifications(), IsEmpty());

  // Lifts the immutable flag. The same confirmation then succeeds because the refused attempts
  // left the page as it was.
  frozen.reset();
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"},{"lockId":"L2","transId":"T2"}])").body,
            "true\n");
  EXPECT_FALSE(fs::exists(fileOf(kKey)));
  EXPECT_THAT(statuses(), ElementsAre("key-1 UPDATED"));
  EXPECT_THAT(notifications(), ElementsAre("key-1 27"));
}

TEST_F(TransactionsTest, AnEmptyDataDirectoryPutsTheCacheUnderTheWorkingDirectory) {
  platform.setSchedules(kKey, {schedule("T1", "L1")});
  WendalConfig custom = config;
  const std::string yaml = custom.yaml("");
  // Makes sure the configuration really carries an empty data directory; otherwise the test could
  // pass on a default path without touching the case it is for.
  ASSERT_THAT(yaml, HasSubstr("data-dir: \"\"\n"));
  const std::string path = wendal.writeFile("empty-data-dir.yaml", yaml);
  wendal.launch({"-config", path, "-format", "json"});
  ASSERT_TRUE(wendal.waitUntilServing());
  EXPECT_TRUE(fs::is_directory(fs::path(wendal.dir()) / "transactions"));
  EXPECT_EQ(get(kList).status, 200);
  EXPECT_EQ(readText(fs::path(wendal.dir()) / "transactions" / kKey), cacheText({{"L1", "T1"}}));
}

// ---- Key ids that are not file names ------------------------------------------------------------

TEST_F(TransactionsTest, HostileKeyIdsTouchNothingOutsideTheCacheDirectory) {
  // The ids "../x" and "../../x" climb out of the cache directory. Files named x wait on the
  // levels above it, so that an overwrite or a removal through such an id would show.
  writeText(fs::path(wendal.dataDir()) / "x", "bait");
  writeText(fs::path(wendal.dir()) / "x", "bait");
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // With this directory present, "a/b" would be a path that can be written. Its refusal must
  // therefore come from the check of the id and not from a missing parent.
  fs::create_directories(fs::path(wendal.cacheDir()) / "a");
  // The explicit length keeps the zero byte inside the last id; without it the string would end
  // after "x".
  const std::string hostile[] = {"../x", "../../x", "a/b", "", ".", "..", std::string("x\0y", 3)};
  for (const std::string& keyId : hostile) {
    platform.setSchedules(keyId, {schedule("T1", "L1")});
    const auto page = get(kList, keyId);
    // An id that cannot be a file name still gets its page, unlike a failed write, which is
    // answered with 500. Nothing is pending for it afterwards, so even an empty confirmation
    // succeeds.
    EXPECT_EQ(page.status, 200) << keyId;
    EXPECT_THAT(page.body, HasSubstr(R"("id":"T1")")) << keyId;
    EXPECT_EQ(confirm("[]", keyId).body, "true\n") << keyId;
  }
  // An encoded dot-dot is a plain name: its file lies in the cache directory.
  platform.setSchedules("%2e%2e", {schedule("T1", "L1")});
  EXPECT_EQ(get(kList, "%2e%2e").status, 200);

  EXPECT_EQ(readText(fs::path(wendal.dataDir()) / "x"), "bait");
  EXPECT_EQ(readText(fs::path(wendal.dir()) / "x"), "bait");
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(wendal.dataDir())) {
    names.push_back(fs::relative(entry.path(), wendal.dataDir()).string());
  }
  // Directory iteration has no fixed order. The full listing also catches stray files that a check
  // of the two baits alone would miss.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("transactions", "transactions/%2e%2e", "transactions/a", "x"));
  EXPECT_EQ(readText(fileOf("%2e%2e")), cacheText({{"L1", "T1"}}));
  EXPECT_EQ(messagesStartingWith("Could not create cached transactions for [").size(),
            std::size(hostile));
  EXPECT_EQ(records("error",
                    "Could not create cached transactions for [../x]. [the key id is not a valid "
                    "file name]"),
            1u);
  // Each of them reached the platform as one path segment and took the all-confirmed road.
  std::vector<std::string> paths;
  for (const auto& request : platform.received(PlatformCall::UpdateTransactionStatus)) {
    paths.push_back(request.pathValue);
  }
  // Each of the 7 ids sent PENDING and UPDATED, and "%2e%2e" sent only PENDING because it was
  // never confirmed: 2 * 7 + 1 = 15.
  EXPECT_EQ(paths.size(), 2 * std::size(hostile) + 1);
  EXPECT_THAT(paths, Contains("a/b"));
  // The service still serves.
  EXPECT_EQ(wendal.get("/wendal/v1/ping").status, 200);
}

// ---- Expiry and restarts ------------------------------------------------------------------------

TEST_F(TransactionsTest, AnUnconfirmedPageExpiresInTheNextPassAndIsReportedAsFailed) {
  platform.setSchedules(kKey, {schedule("T1", "L1")});
  platform.setSchedules("key-2", {schedule("T2", "L2")});
  ASSERT_NO_FATAL_FAILURE(startWendal());
  ASSERT_EQ(get(kList).status, 200);
  ASSERT_EQ(get(kList, "key-2").status, 200);
  // key-1's page was written two minutes ago; key-2's just now.
  ASSERT_NO_FATAL_FAILURE(age(fileOf(kKey), std::chrono::seconds(120)));

  ASSERT_TRUE(waitFor([&] { return !fs::exists(fileOf(kKey)); }));
  // Waited for separately because the file disappears before the report has to reach the platform.
  ASSERT_TRUE(waitFor([&] { return !notifications().empty(); }));
  EXPECT_THAT(notifications(), ElementsAre("key-1 28"));
  EXPECT_TRUE(fs::exists(fileOf("key-2")));
  // Shows that a pass really looked at key-2 and kept it; the file's presence alone could mean
  // that no pass had reached it yet.
  ASSERT_TRUE(wendal.waitForError([](const std::string& text) {
    return text.find("File [key-2] last modified @ ") != std::string::npos;
  }));
  EXPECT_EQ(records("info", "Key [key-1] did not confirm transactions, removing cached instances."),
            1u);
  EXPECT_THAT(messagesStartingWith("File [key-1] last modified @ "), Not(IsEmpty()));

  // Its confirmation now finds nothing pending: "UPDATED" and a successful download.
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])").body, "true\n");
  // The expiry does not block the key: the list now holds the failure (28) followed by the later
  // success (27).
  EXPECT_THAT(notifications(), ElementsAre("key-1 28", "key-1 27"));
}

TEST_F(TransactionsTest, PagesLeftFromBeforeARestartAreConfirmedOrExpired) {
  platform.setSchedules(kKey, {schedule("T1", "L1"), schedule("T2", "L2")});
  ASSERT_NO_FATAL_FAILURE(startWendal());
  ASSERT_EQ(get(kList).status, 200);
  // The page lives only on disk from here on, so whatever the next run knows about it must come
  // from the file.
  wendal.kill();

  // Beside the key's fresh page, one left unconfirmed long ago and a temporary file that a write
  // cut short left behind.
  writeText(fileOf("old-key"), cacheText({{"L9", "T9"}}));
  ASSERT_NO_FATAL_FAILURE(age(fileOf("old-key"), std::chrono::seconds(600)));
  const fs::path leftover = fs::path(wendal.cacheDir()) / ".tmp-transaction-cache-00000000000000ff";
  writeText(leftover, "[\n {");
  ASSERT_NO_FATAL_FAILURE(age(leftover, std::chrono::seconds(600)));
  platform.clearReceived();

  ASSERT_NO_FATAL_FAILURE(startWendal());
  // The key confirms what it received before the restart.
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])").body, "true\n");
  EXPECT_EQ(readText(fileOf(kKey)), cacheText({{"L2", "T2"}}));

  // The first pass, five seconds after start, removes the old page and reports it.
  ASSERT_TRUE(waitFor([&] { return !fs::exists(fileOf("old-key")); }));
  ASSERT_TRUE(waitFor([&] { return !notifications().empty(); }));
  // The list has one entry although two old files were there: the temporary file is removed
  // without a report, since its name is not a key id.
  EXPECT_THAT(notifications(), ElementsAre("old-key 28"));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(readText(fileOf(kKey)), cacheText({{"L2", "T2"}}));

  EXPECT_EQ(confirm(R"([{"lockId":"L2","transId":"T2"}])").body, "true\n");
  EXPECT_FALSE(fs::exists(fileOf(kKey)));
  EXPECT_THAT(notifications(), ElementsAre("old-key 28", "key-1 27"));
  // The PENDING of the first run was cleared before the restart, and the expired page causes a
  // notification but no status update.
  EXPECT_THAT(statuses(), ElementsAre("key-1 UPDATED"));
}

TEST_F(TransactionsTest, ATemporaryFileThatACutWriteLeftIsRemovedWhenTheServiceStarts) {
  // Left a moment ago by a run that stopped in the middle of a write: too young for the expiry
  // pass to take it.
  fs::create_directories(wendal.cacheDir());
  const fs::path leftover = fs::path(wendal.cacheDir()) / ".tmp-transaction-cache-00000000000000ee";
  writeText(leftover, "[\n {");
  writeText(fileOf(kKey), cacheText({{"L1", "T1"}}));
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // Checked as soon as the start has finished and without waiting for a pass, so the removal must
  // belong to the start itself. The key's own page beside it has to stay.
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(readText(fileOf(kKey)), cacheText({{"L1", "T1"}}));
  EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])").body, "true\n");
  EXPECT_THAT(statuses(), ElementsAre("key-1 UPDATED"));
}

// ---- Concurrency --------------------------------------------------------------------------------

TEST_F(TransactionsTest, ManyKeysDownloadAndConfirmAtOnce) {
  constexpr int kKeys = 16;
  for (int k = 0; k < kKeys; ++k) {
    const std::string keyId = "many-" + std::to_string(k);
    // The transaction ids contain the key id, so entries that strayed into another key's file
    // would change its text.
    platform.setSchedules(keyId, {schedule(keyId + "-a", "L1"), schedule(keyId + "-b", "L2")});
  }
  ASSERT_NO_FATAL_FAILURE(startWendal());
  std::atomic<int> failures{0};
  std::vector<std::thread> keys;
  for (int k = 0; k < kKeys; ++k) {
    // `k` is captured by value because the loop changes it while the threads run; everything else
    // is shared by reference and outlives them, as they are joined below.
    keys.emplace_back([&, k] {
      const std::string keyId = "many-" + std::to_string(k);
      if (get(kList, keyId).status != 200) ++failures;
      // Reading right after the answer checks that the page is on disk before the key receives it.
      // No other thread uses this key, so the text must match exactly.
      if (readText(fileOf(keyId)) != cacheText({{"L1", keyId + "-a"}, {"L2", keyId + "-b"}})) {
        ++failures;
      }
      confirm(R"([{"lockId":"L2","transId":")" + keyId + R"(-b"}])", keyId);
      if (readText(fileOf(keyId)) != cacheText({{"L1", keyId + "-a"}})) ++failures;
      confirm(R"([{"lockId":"L1","transId":")" + keyId + R"(-a"}])", keyId);
      if (fs::exists(fileOf(keyId))) ++failures;
    });
  }
  for (auto& thread : keys) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Each key sends PENDING for its download and UPDATED for its last confirmation, and nothing for
  // the partial one: 2 * 16 = 32. The event log gets one entry for each key.
  EXPECT_EQ(platform.count(PlatformCall::UpdateTransactionStatus), 2u * kKeys);
  EXPECT_EQ(platform.count(PlatformCall::LogEvent), static_cast<std::size_t>(kKeys));
}

TEST_F(TransactionsTest, ConfirmationsRacingTheExpiryAndNewPagesNeverTearOrLoseTheFile) {
  platform.setSchedules(kKey, {schedule("C", "L"), schedule("D", "L")});
  platform.setMaxEnd(kKey, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const std::string page = cacheText({{"L", "C"}, {"L", "D"}});
  // The texts a reader may see, for instance the full page, or D alone after C was confirmed. An
  // empty or half-written file matches none of them and counts as torn.
  const std::set<std::string> whole = {page, cacheText({{"L", "D"}}), cacheText({{"L", "C"}})};

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(fileOf(kKey), std::ios::binary);
      // A missing file is allowed, since an expiry pass may just have removed it; only the content
      // of a file that can be opened is judged.
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      if (!whole.contains(text.str())) ++torn;
    }
  });

  // Each round confirms part of the page while the next page comes, and between rounds the page
  // looks long unconfirmed, so that the expiry passes fall among them.
  const std::string expired =
      "Key [key-1] did not confirm transactions, removing cached instances.";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int rounds = 0;
  std::atomic<int> failedRequests{0};
  // Runs until at least one expiry has been logged and ten rounds are done, so the race surely
  // included a pass. Ten rounds may take little more than 2.5 s, less than the first pass needs,
  // and the 40 s limit ends the loop if no expiry ever comes.
  while ((records("info", expired) < 1 || rounds < 10) && std::chrono::steady_clock::now() < end) {
    ++rounds;
    if (get(kList).status != 200) ++failedRequests;
    std::thread confirmation([&] {
      if (confirm(R"([{"lockId":"L","transId":"C"}])").status != 200) ++failedRequests;
    });
    // This download competes with the confirmation for the same file. Whichever comes first, both
    // must be answered with 200.
    std::thread next([&] {
      if (get(kList).status != 200) ++failedRequests;
    });
    confirmation.join();
    next.join();
    if (fs::exists(fileOf(kKey))) age(fileOf(kKey), std::chrono::seconds(120));
    // Leaves a gap in which the page looks two minutes old, so that a pass can take it before the
    // next round writes a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  done = true;
  // The reader stops only once `done` is set, and it must be joined before `torn` is read and
  // before the objects it refers to go away.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failedRequests.load(), 0);
  EXPECT_GE(records("info", expired), 1u);

  // The last word is a fresh page, whole.
  ASSERT_EQ(get(kList).status, 200);
  EXPECT_EQ(readText(fileOf(kKey)), page);
  EXPECT_EQ(wendal.get("/wendal/v1/ping").status, 200);
}

// ---- The real minute (slow: about 70 seconds) ---------------------------------------------------

class TransactionsSlowTest : public TransactionsTest {};

TEST_F(TransactionsSlowTest, SLOW_AnUntouchedPageLivesMoreThanAMinuteThenExpires) {
  platform.setSchedules(kKey, {schedule("T1", "L1")});
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // The file is written between these two moments: its age is bounded from above by the first
  // and from below by the second, however long the answer took on a loaded machine.
  const auto beforeWrite = std::chrono::steady_clock::now();
  ASSERT_EQ(get(kList).status, 200);
  const auto afterWrite = std::chrono::steady_clock::now();
  ASSERT_TRUE(fs::exists(fileOf(kKey)));

  // Nothing ages the file here, so the real minute has to pass. The default deadline of 30 s would
  // end the wait too early.
  ASSERT_TRUE(waitFor([&] { return !fs::exists(fileOf(kKey)); }, std::chrono::seconds(120)));
  const auto removed = std::chrono::steady_clock::now();
  // More than the minute; at most one pause and a pass later (with room for a loaded machine).
  EXPECT_GT(removed - beforeWrite, std::chrono::seconds(60));
  EXPECT_LT(removed - afterWrite, std::chrono::seconds(100));
  ASSERT_TRUE(waitFor([&] { return !notifications().empty(); }));
  // The untouched page leads to exactly one report of failure and no success.
  EXPECT_THAT(notifications(), ElementsAre("key-1 28"));
  // The passes of that minute, one every 5 seconds or a little more on a loaded machine, each
  // saw the file and said when it was written.
  EXPECT_GE(messagesStartingWith("File [key-1] last modified @ ").size(), 8u);
}

}  // namespace
}  // namespace wendal_test
