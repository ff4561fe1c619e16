/*
 * Runs the cache against real files in a fresh temporary directory and compares what is on disk,
 * what was logged and what the key service was told. The fixture holds that shared state, and its
 * write, read and remove helpers take the key's lock for just one call; they need makeCache to
 * have run, since they go straight through cache_. Expiry is steered from two ends, the file's
 * modification time and the clock handed to the cache, so most expiry tests call expirePass
 * directly and need no waiting. Tests that start the expiry task change its pause instead and
 * destroy the cache, which joins the task, before they look at the final results.
 */
#include "wendal/controller/transaction_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/text/local_time.h"
#include "tests/wendal/test_files.h"
#include "wendal/handler/test_support.h"

namespace controller {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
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

// Records the two calls the cache makes; everything else fails.
class RecordingKeyService : public service::IKeyService {
 public:
  struct Downloaded {
    std::string keyId;
    bool success;
    // Lets the matchers compare a recorded call as a whole, key id and flag together.
    bool operator==(const Downloaded&) const = default;
  };

  // Returns a copy made under the mutex, because a test may poll this while the expiry task's
  // thread is adding a call.
  std::vector<Downloaded> downloads() const {
    std::lock_guard guard(mutex_);
    return downloads_;
  }

  service::FlagResult TransactionDownloaded(const std::string& keyId, bool success) override {
    std::lock_guard guard(mutex_);
    downloads_.push_back({keyId, success});
    return {true, nullptr};
  }
  // Succeeds without leaving a trace, so a test cannot tell from downloads() whether this was
  // called.
  service::FlagResult UpdateTransactionStatus(const std::string&, const std::string&) override {
    return {true, nullptr};
  }
  service::FlagResult AssignKeyToUser(const std::string&, const std::string&) override {
    return unused();
  }
  service::KeyResult CreateKey(const dto::Key&) override { return {{}, unused().second}; }
  service::FlagResult EventUploaded(const std::string&, bool) override { return unused(); }
  service::KeyResult GetKey(const std::string&) override { return {{}, unused().second}; }
  service::FlagResult KeyLogin(const dto::Key&) override { return unused(); }
  service::FlagResult UpdateCoordinates(const std::string&, float, float) override {
    return unused();
  }
  service::KeyResult UpdateKey(const dto::Key&) override { return {{}, unused().second}; }

 private:
  // The one refusal behind all the calls the cache should not make: flag results return it whole,
  // key results take only its error half beside an empty first half.
  static service::FlagResult unused() { return {false, service::NewError("not used here")}; }

  // Mutable so that the const downloads() can lock it too.
  mutable std::mutex mutex_;
  std::vector<Downloaded> downloads_;
};

// Every path below `root` with the content of each file ("<dir>" for directories).
std::map<std::string, std::string> tree(const fs::path& root) {
  // A sorted map, so expectations can list entries in path order: "K1" comes before "K1/inside",
  // whatever order the directory walk gives.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    entries[name] = entry.is_directory() ? "<dir>" : readText(entry.path());
  }
  return entries;
}

// Must change together with kTwoEntriesText, which spells out these same entries as the file holds
// them.
const std::vector<transactionConfirmation> kTwoEntries = {{"lock-1", "t-1"}, {"lock-2", "t-2"}};
// Each nesting level adds one blank: the braces of an object stand after one, its members after
// two, and nothing follows the closing bracket.
constexpr std::string_view kTwoEntriesText =
    "[\n {\n  \"lockId\": \"lock-1\",\n  \"transId\": \"t-1\"\n },\n"
    " {\n  \"lockId\": \"lock-2\",\n  \"transId\": \"t-2\"\n }\n]";

// The cache refers to keyService_, and its default clock reads clockMutex_ and now_. cache_ is
// therefore declared last, so that it is destroyed before the members it uses.
class TransactionCacheTest : public ::testing::Test {
 protected:
  TransactionCacheTest() {
    // The process id keeps test programs running side by side apart, the counter keeps the tests
    // of one program apart. The removal that follows clears what an earlier process with the same
    // id may have left.
    root_ = fs::temp_directory_path() / ("transaction-cache-test-" + std::to_string(::getpid()) +
                                         "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    // Stops at "data": the "transactions" level below it is left for createDirectory to make.
    fs::create_directories(root_ / "data");
    directory_ = root_ / "data" / "transactions";
  }
  ~TransactionCacheTest() override {
    // The cache goes before its directory, so that an expiry task still running is joined and
    // cannot work on the tree while it is being deleted.
    cache_.reset();
    fs::remove_all(root_);
  }

  // The cache on the test directory. Without `timing` its clock reads `now_` when that is set,
  // else the real clock.
  TransactionCache& makeCache(bool logStateEvents = true,
                              std::optional<CacheTiming> timing = std::nullopt) {
    if (!timing) {
      // Starts from the default periods, 60 seconds of age and 5 seconds of pause, and replaces
      // only the clock. The clock looks at now_ on each call, so setNow also works after the cache
      // is made; it has no effect on a cache given its own timing.
      timing.emplace();
      timing->now = [this] {
        std::lock_guard guard(clockMutex_);
        return now_ ? *now_ : Clock::now();
      };
    }
    // directory_ is read here, so a test that wants another place must set it before this call. A
    // second call in one test replaces the earlier cache.
    cache_ = std::make_unique<TransactionCache>(directory_.string(), keyService_, logStateEvents,
                                                std::move(*timing));
    // This also clears the cache's leftover temporary files, so a test that wants a pass to meet
    // some has to plant them after makeCache.
    cache_->createDirectory();
    return *cache_;
  }
  void setNow(Clock::time_point now) {
    std::lock_guard guard(clockMutex_);
    now_ = now;
  }

  bool write(const std::string& keyId, const std::vector<transactionConfirmation>& entries) {
    // The lock is a temporary that lives to the end of the full expression, so it covers the whole
    // write and is released on return. Calling this while the test itself holds the same key's
    // lock would wait forever.
    return cache_->write(cache_->lock(keyId), entries);
  }
  std::vector<transactionConfirmation> read(const std::string& keyId) {
    return cache_->read(cache_->lock(keyId));
  }
  bool remove(const std::string& keyId) { return cache_->remove(cache_->lock(keyId)); }

  // The messages of the cache's records, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& line : logs_.lines()) texts.push_back(line.message);
    return texts;
  }

  static inline int counter_ = 0;
  testsupport::LogCapture logs_;
  fs::path root_;
  fs::path directory_;
  RecordingKeyService keyService_;
  std::mutex clockMutex_;
  std::optional<Clock::time_point> now_;
  std::unique_ptr<TransactionCache> cache_;
};

// ---- Names and text -----------------------------------------------------------------------------

TEST(TransactionCacheDirectory, LiesUnderTheDataDirectoryOrTheWorkingDirectory) {
  EXPECT_EQ(transactionCacheDirectory(""), "transactions");
  EXPECT_EQ(transactionCacheDirectory("/var/lib/wendal"), "/var/lib/wendal/transactions");
  // The path is joined as plain text, so a trailing slash in the setting is doubled; the system
  // treats the two as one.
  EXPECT_EQ(transactionCacheDirectory("/var/lib/wendal/"), "/var/lib/wendal//transactions");
  EXPECT_EQ(transactionCacheDirectory("data"), "data/transactions");
}

TEST(TransactionCacheFileName, TakesOnlyPlainFileNames) {
  // Names are judged as they stand: "%2e%2e" is not decoded, and "..." is an ordinary name because
  // only one or two dots are special. The explicit lengths 3 and 1 keep the NUL in the string;
  // without them "a\0b" would shrink to "a", which is a valid name.
  const struct {
    std::string keyId;
    bool plain;
  } cases[] = {
      {"K1", true},
      {"deadbeef-0", true},
      {"%2e%2e", true},
      {".hidden", true},
      {"...", true},
      {"with blank", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/", false},
      {"/etc/passwd", false},
      {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
      {".tmp-transaction-cache-0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCacheFileName(c.keyId), c.plain) << c.keyId;
}

TEST(TransactionCacheFileText, IsTheIndentedArrayWithoutFinalLineBreak) {
  EXPECT_EQ(cacheFileText({{"lock-1", "t-1"}}),
            "[\n {\n  \"lockId\": \"lock-1\",\n  \"transId\": \"t-1\"\n }\n]");
  EXPECT_EQ(cacheFileText(kTwoEntries), kTwoEntriesText);
  // Texts are escaped as JSON requires.
  EXPECT_EQ(cacheFileText({{"a\"b\\c", "line\nfeed\x01"}}),
            "[\n {\n  \"lockId\": \"a\\\"b\\\\c\",\n  \"transId\": \"line\\nfeed\\u0001\"\n }\n]");
  EXPECT_EQ(cacheFileText({{"", "ü"}}), "[\n {\n  \"lockId\": \"\",\n  \"transId\": \"ü\"\n }\n]");
}

// ---- Files --------------------------------------------------------------------------------------

TEST_F(TransactionCacheTest, CreatesItsDirectoryOneLevelDeep) {
  makeCache();
  EXPECT_TRUE(fs::is_directory(directory_));

  // The data directory itself is not made.
  directory_ = root_ / "missing" / "transactions";
  makeCache();
  // Looks at the parent: had the cache made the whole path, "missing" would now exist. The failed
  // creation itself shows up nowhere.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(TransactionCacheTest, WritesTheExactTextWithTheUsualPermissions) {
  makeCache();
  // The mask belongs to the whole process and comes from the environment, so it is pinned for the
  // write and put back right after.
  const mode_t previous = ::umask(022);
  write("K1", kTwoEntries);
  ::umask(previous);

  const fs::path file = directory_ / "K1";
  EXPECT_EQ(readText(file), kTwoEntriesText);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // Read and write for everyone, 0666, less the mask 022 gives 0644. Comparing under 07777 also
  // requires that no set-id or sticky bit is set.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(read("K1"), kTwoEntries);
  // The single record comes from the write; a read that succeeds adds none.
  EXPECT_THAT(messages(), ElementsAre("keyid [K1] Path: [" + file.string() + "]"));
}

TEST_F(TransactionCacheTest, NewFilesFollowTheFileCreationMask) {
  makeCache();
  const mode_t previous = ::umask(077);
  write("K1", kTwoEntries);
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::stat((directory_ / "K1").c_str(), &status), 0);
  // 0666 less 077 gives 0600. Together with the 0644 case this rules out a fixed mode, such as one
  // taken over from a private temporary file.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(TransactionCacheTest, ARewriteReplacesTheWholeFileAndRestartsItsClock) {
  makeCache();
  write("K1", kTwoEntries);
  const fs::path file = directory_ / "K1";
  // Ages the file by five minutes so that the rewrite's new time stands out. The check below asks
  // for more than four minutes of progress, which leaves a minute of slack for a slow machine.
  const Clock::time_point old = Clock::now() - std::chrono::minutes(5);
  setModified(file, old);

  write("K1", {{"lock-9", "t-9"}});
  EXPECT_EQ(readText(file), "[\n {\n  \"lockId\": \"lock-9\",\n  \"transId\": \"t-9\"\n }\n]");
  EXPECT_GT(modified(file), old + std::chrono::minutes(4));
  // Nothing but the key's file is left in the directory.
  EXPECT_THAT(tree(directory_),
              ElementsAre(std::pair<const std::string, std::string>("K1", readText(file))));
}

TEST_F(TransactionCacheTest, AFailedWriteIsLoggedAndLeavesNoTemporaryFile) {
  makeCache();
  // A directory where the key's file would go: the rename over it fails.
  fs::create_directories(directory_ / "K1" / "inside");
  logs_.clear();
  write("K1", kTwoEntries);
  EXPECT_THAT(tree(directory_),
              ElementsAre(std::pair<const std::string, std::string>("K1", "<dir>"),
                          std::pair<const std::string, std::string>("K1/inside", "<dir>")));
  const auto lines = logs_.lines();
  // A write that fails still logs one record before its error, so the error is found at index 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[1].module, "controller-transaction");
  EXPECT_THAT(lines[1].message,
              ::testing::StartsWith("Could not create cached transactions for [K1]. [rename "));
}

TEST_F(TransactionCacheTest, AWriteIntoAMissingDirectoryIsLogged) {
  directory_ = root_ / "missing" / "transactions";
  makeCache();
  write("K1", kTwoEntries);
  // The message names the key's own path, although the write goes through a temporary file with
  // another name.
  EXPECT_THAT(logs_.lines(),
              Contains(logLine("error", "controller-transaction",
                               "Could not create cached transactions for [K1]. [open " +
                                   (directory_ / "K1").string() + ": No such file or directory]")));
}

TEST_F(TransactionCacheTest, AWriteSaysWhetherThePageIsOnDisk) {
  const struct {
    std::string name;
    std::function<void(const fs::path& directory)> prepare;
    std::string keyId;
    bool written;
    std::string failure;  // the start of the error line
  } cases[] = {
      {"a plain directory", [](const fs::path&) {}, "K1", true, ""},
      {"a regular file in place of the directory",
       [](const fs::path& directory) {
         fs::remove_all(directory);
         writeText(directory, "not a directory");
       },
       "K1", false, "Could not create cached transactions for [K1]. [open "},
      {"a directory in place of the key's file",
       [](const fs::path& directory) { fs::create_directories(directory / "K1" / "inside"); }, "K1",
       false, "Could not create cached transactions for [K1]. [rename "},
      {"a key id that names no file", [](const fs::path&) {}, "../K1", false,
       "Could not create cached transactions for [../K1]. [the key id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCache();
    // Runs after createDirectory, so the obstacle appears under a cache that is already set up.
    // The log is cleared next, leaving only the records of the write.
    c.prepare(directory_);
    logs_.clear();
    EXPECT_EQ(write(c.keyId, kTwoEntries), c.written);
    std::vector<std::string> errors;
    for (const auto& line : logs_.lines()) {
      if (line.level == "error") errors.push_back(line.message);
    }
    if (c.written) {
      EXPECT_EQ(readText(directory_ / c.keyId), kTwoEntriesText);
      EXPECT_THAT(errors, IsEmpty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], ::testing::StartsWith(c.failure));
    }
    // Removes whatever the case put there, be it a directory or a plain file, so that the next
    // makeCache starts from an empty directory.
    fs::remove_all(directory_);
  }
}

TEST_F(TransactionCacheTest, OnAFullFileSystemAWriteFailsAndTheOldPageStays) {
  // Has to exist before makeCache, so that the cache's directory is created on the small file
  // system and not on the one beneath it.
  SmallFileSystem small(root_ / "data");
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here";
  makeCache();
  // The first page must be on disk before the filler takes the remaining room, otherwise there
  // would be no old page to keep.
  ASSERT_TRUE(write("K1", kTwoEntries));
  ASSERT_TRUE(small.fill("filler"));
  logs_.clear();

  EXPECT_FALSE(write("K1", {{"lock-9", "t-9"}}));
  EXPECT_EQ(readText(directory_ / "K1"), kTwoEntriesText);
  // The cut write leaves nothing behind.
  EXPECT_THAT(tree(directory_), ElementsAre(std::pair<const std::string, std::string>(
                                    "K1", std::string(kTwoEntriesText))));
  const auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_THAT(lines[1].message,
              ::testing::StartsWith("Could not create cached transactions for [K1]. ["));
  // Only the system's reason is pinned, not the step that failed, since running out of room may
  // show at different points of a write.
  EXPECT_THAT(lines[1].message, ::testing::HasSubstr("No space left on device"));
  // Removing needs no room.
  EXPECT_TRUE(remove("K1"));
  EXPECT_FALSE(fs::exists(directory_ / "K1"));
}

TEST_F(TransactionCacheTest, InAnImmutableDirectoryNeitherAWriteNorARemovalSucceeds) {
  makeCache();
  ASSERT_TRUE(write("K1", kTwoEntries));
  // Held in an optional so that the directory can be made changeable again in the middle of the
  // test.
  std::optional<ImmutableDirectory> frozen(std::in_place, directory_);
  if (!frozen->ok()) GTEST_SKIP() << "cannot make a directory immutable here";
  logs_.clear();

  EXPECT_FALSE(write("K1", {{"lock-9", "t-9"}}));
  EXPECT_FALSE(remove("K1"));
  EXPECT_EQ(readText(directory_ / "K1"), kTwoEntriesText);
  EXPECT_EQ(read("K1"), kTwoEntries);
  // Contains rather than an exact list, because the failed write before it has logged records too.
  EXPECT_THAT(messages(), Contains("Could not remove cached transactions for [K1]"));

  // Ends the frozen state; the same removal that has just failed must now succeed, which shows
  // that nothing else stood in its way.
  frozen.reset();
  EXPECT_TRUE(remove("K1"));
}

TEST_F(TransactionCacheTest, ReadingWithoutAFileGivesNothingAndIsLogged) {
  makeCache();
  // A missing file is a logged error for a read, while for a removal it is a quiet success.
  EXPECT_THAT(read("K1"), IsEmpty());
  EXPECT_THAT(
      logs_.lines(),
      ElementsAre(logLine("error", "controller-transaction",
                          "Could not read cached transactions for [K1]. [open " +
                              (directory_ / "K1").string() + ": No such file or directory]")));
}

TEST_F(TransactionCacheTest, ADamagedFileGivesWhatDecodes) {
  makeCache();
  // An object cut off in the middle yields no entry at all, not a half-filled one. The last case
  // shows that member names match regardless of case and that unknown members are skipped.
  const struct {
    std::string content;
    std::vector<transactionConfirmation> entries;
  } cases[] = {
      {"", {}},
      {"[\n {\n  \"lockId\": \"lock-1\",", {}},
      {"not json", {}},
      {R"([{"lockId":"a","transId":"b"}])", {{"a", "b"}}},
      {R"([{"LOCKID":"a","transId":"b","extra":1}])", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    writeText(directory_ / "K1", c.content);
    logs_.clear();
    EXPECT_EQ(read("K1"), c.entries) << c.content;
    // Content that does not decode is silent; only a file that cannot be read is logged.
    EXPECT_THAT(logs_.lines(), IsEmpty()) << c.content;
  }
}

TEST_F(TransactionCacheTest, RemovesTheFileQuietlyAndLogsAFailure) {
  makeCache();
  write("K1", kTwoEntries);
  logs_.clear();
  EXPECT_TRUE(remove("K1"));
  EXPECT_FALSE(fs::exists(directory_ / "K1"));
  EXPECT_TRUE(remove("K1"));     // nothing there: nothing to say
  EXPECT_TRUE(remove("../K1"));  // a key id that names no file has none
  EXPECT_THAT(logs_.lines(), IsEmpty());

  // A directory with something in it stands in for a file that cannot be removed, which works
  // without special rights.
  fs::create_directories(directory_ / "K2" / "inside");
  EXPECT_FALSE(remove("K2"));
  EXPECT_THAT(logs_.lines(), ElementsAre(logLine("error", "controller-transaction",
                                                 "Could not remove cached transactions for [K2]")));
}

TEST_F(TransactionCacheTest, HostileKeyIdsTouchNothingOutsideTheDirectory) {
  makeCache();
  // Bait outside and inside the directory that a path made from the key id would reach.
  writeText(root_ / "data" / "x", "outside");
  writeText(root_ / "x", "far outside");
  fs::create_directories(directory_ / "a");
  writeText(directory_ / "a" / "b", "nested");
  // Taken from the root of the test tree, two levels above the cache directory, so that a change
  // outside the cache shows up as well.
  const auto before = tree(root_);

  // Joined to <root>/data/transactions, "../x" and "a/../../x" would reach data/x, "../../x" would
  // reach x in the root and "a/b" the nested file. All of these exist as bait, so a read that
  // slipped through would have something to find.
  const std::string hostile[] = {"../x",      "../../x",
                                 "a/b",       "",
                                 ".",         "..",
                                 "/",         std::string("x\0y", 3),
                                 "a/../../x", ".tmp-transaction-cache-0123456789abcdef"};
  for (const std::string& keyId : hostile) {
    logs_.clear();
    write(keyId, kTwoEntries);
    EXPECT_THAT(read(keyId), IsEmpty());
    remove(keyId);
    EXPECT_EQ(tree(root_), before) << keyId;

    std::vector<std::string> errors;
    for (const auto& line : logs_.lines()) {
      if (line.level == "error") errors.push_back(line.message);
    }
    // Exactly two errors, from the write and the read. The removal adds none, because a key id
    // that names no file has nothing to remove.
    EXPECT_THAT(errors, ElementsAre("Could not create cached transactions for [" + keyId +
                                        "]. [the key id is not a valid file name]",
                                    "Could not read cached transactions for [" + keyId +
                                        "]. [the key id is not a valid file name]"))
        << keyId;
  }

  // An encoded dot-dot is a plain name: its file lies inside the directory.
  write("%2e%2e", kTwoEntries);
  EXPECT_EQ(readText(directory_ / "%2e%2e"), kTwoEntriesText);
  EXPECT_EQ(read("%2e%2e"), kTwoEntries);
  remove("%2e%2e");
  EXPECT_EQ(tree(root_), before);
}

// ---- Key locks ----------------------------------------------------------------------------------

TEST_F(TransactionCacheTest, OneKeyIsLockedAtATimeOthersInParallel) {
  TransactionCache& cache = makeCache();
  // Kept behind a pointer so that the test can let the lock go at a chosen moment; a KeyLock has
  // no unlock call and releases on destruction.
  auto held = std::make_unique<TransactionCache::KeyLock>(cache.lock("K1"));

  // Another key is free while K1 is held.
  auto other = std::async(std::launch::async, [&] { return cache.lock("K2").keyId(); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(other.get(), "K2");

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    const auto second = cache.lock("K1");
    acquired = true;
  });
  // The waiter cannot get K1 before it is let go; afterwards it must.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this gives a broken lock time to show itself. A thread that is slow to start
  // leaves the flag false as well, so the check cannot fail for a correct lock.
  EXPECT_FALSE(acquired.load());
  held.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// ---- Expiry -------------------------------------------------------------------------------------

TEST_F(TransactionCacheTest, AFileExpiresOnlyWhenMoreThanTheMaximumAgeHasPassed) {
  makeCache(true);
  write("K1", kTwoEntries);
  const fs::path file = directory_ / "K1";
  // How long ago this is in real time does not matter, since the pass takes its time from setNow.
  const Clock::time_point written = Clock::now() - std::chrono::hours(1);
  setModified(file, written);
  const std::string fileLine =
      "File [K1] last modified @ " + text::formatLocalTime(written, text::TimeLayout::GoDefault);

  logs_.clear();
  setNow(written + std::chrono::seconds(60));  // exactly the maximum age: not yet
  cache_->expirePass();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_THAT(logs_.lines(), ElementsAre(logLine("info", "controller-transaction", fileLine)));
  EXPECT_THAT(keyService_.downloads(), IsEmpty());

  logs_.clear();
  // One nanosecond decides: an age of exactly 60 s is not more than the maximum, 60 s and 1 ns is.
  // This needs a file system that stores modification times to the nanosecond.
  setNow(written + std::chrono::seconds(60) + std::chrono::nanoseconds(1));
  cache_->expirePass();
  EXPECT_FALSE(fs::exists(file));
  // The line with the modification time follows even when the file has just been removed, so the
  // time must come from the listing.
  EXPECT_THAT(logs_.lines(),
              ElementsAre(logLine("info", "controller-transaction",
                                  "Key [K1] did not confirm transactions, removing cached "
                                  "instances."),
                          logLine("info", "controller-transaction", fileLine)));
  EXPECT_THAT(keyService_.downloads(), ElementsAre(RecordingKeyService::Downloaded{"K1", false}));
}

TEST_F(TransactionCacheTest, WithoutStateEventsExpiryRemovesButDoesNotNotify) {
  makeCache(false);
  write("K1", kTwoEntries);
  // Moves the clock two minutes ahead instead of ageing the file, with the same effect on the
  // computed age.
  setNow(Clock::now() + std::chrono::minutes(2));
  cache_->expirePass();
  EXPECT_FALSE(fs::exists(directory_ / "K1"));
  EXPECT_THAT(keyService_.downloads(), IsEmpty());
}

TEST_F(TransactionCacheTest, APassVisitsEveryEntryInNameOrder) {
  makeCache(true);
  const Clock::time_point now = Clock::now();
  // Written in an order that differs from the expected one, with a capital among the names: byte
  // order puts "C" before "a".
  for (const std::string name : {"b", "a", "C", "old"}) writeText(directory_ / name, "[]");
  for (const std::string name : {"b", "a", "C"}) setModified(directory_ / name, now);
  setModified(directory_ / "old", now - std::chrono::minutes(10));
  // Whatever its kind, an entry is a key's file.
  fs::create_directories(directory_ / "dir");
  setModified(directory_ / "dir", now);
  setNow(now);

  logs_.clear();
  cache_->expirePass();
  std::vector<std::string> names;
  for (const auto& message : messages()) {
    const auto begin = message.find('[') + 1;
    // Reduces a message to its first four characters and the bracketed name, so "File [C] ..."
    // becomes "File C". "Key [old] ..." already has a blank as its fourth character, hence the two
    // blanks in "Key  old".
    names.push_back(message.substr(0, 4) + " " + message.substr(begin, message.find(']') - begin));
  }
  EXPECT_THAT(names, ElementsAre("File C", "File a", "File b", "File dir", "Key  old", "File old"));
  EXPECT_THAT(keyService_.downloads(), ElementsAre(RecordingKeyService::Downloaded{"old", false}));
}

TEST_F(TransactionCacheTest, AFileThatCannotBeRemovedIsTriedAgainEveryPass) {
  makeCache(true);
  fs::create_directories(directory_ / "K1" / "inside");
  // Set after the inner directory exists, because creating an entry renews the modification time
  // of the directory that holds it.
  setModified(directory_ / "K1", Clock::now() - std::chrono::minutes(10));
  const std::string removing = "Key [K1] did not confirm transactions, removing cached instances.";
  const std::string failed = "Could not remove transaction cache [K1]. [remove " +
                             (directory_ / "K1").string() + ": Directory not empty]";
  // The second pass must log the same three records as the first, so a failed removal neither
  // drops the entry nor ends the pass early.
  for (int pass = 0; pass < 2; ++pass) {
    logs_.clear();
    cache_->expirePass();
    const auto lines = logs_.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], logLine("info", "controller-transaction", removing));
    EXPECT_EQ(lines[1], logLine("error", "controller-transaction", failed));
    EXPECT_THAT(lines[2].message, ::testing::StartsWith("File [K1] last modified @ "));
  }
  // The platform is told only about files that are really gone; otherwise each retry would report
  // the same download again.
  EXPECT_THAT(keyService_.downloads(), IsEmpty());
}

TEST_F(TransactionCacheTest, AMissingDirectorySkipsThePass) {
  directory_ = root_ / "missing" / "transactions";
  makeCache();
  cache_->expirePass();
  // The missing directory costs one error and the pass returns normally. The exact list also
  // confirms that the failed createDirectory logged nothing.
  EXPECT_THAT(logs_.lines(),
              ElementsAre(logLine("error", "controller-transaction",
                                  "Could not read transaction cache directory. "
                                  "[open " +
                                      directory_.string() + ": No such file or directory]")));
}

TEST_F(TransactionCacheTest, AFileRewrittenDuringThePassIsNotExpired) {
  CacheTiming timing;
  std::promise<void> listed;
  std::shared_future<void> listedSignal = listed.get_future().share();
  std::atomic<bool> signalled{false};
  timing.now = [&] {
    // A promise may be fulfilled once and throws on a second try, so the exchange lets only the
    // first clock reading through.
    if (!signalled.exchange(true)) listed.set_value();
    return Clock::now();
  };
  TransactionCache& cache = makeCache(true, std::move(timing));
  write("K1", kTwoEntries);
  setModified(directory_ / "K1", Clock::now() - std::chrono::minutes(2));

  // The pass lists the old file, then waits for the key while it is rewritten.
  auto held = std::make_unique<TransactionCache::KeyLock>(cache.lock("K1"));
  std::thread pass([&] { cache.expirePass(); });
  ASSERT_EQ(listedSignal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Uses the lock the test already holds. The fixture's write helper would ask for K1 again and
  // block on it.
  cache.write(*held, {{"lock-3", "t-3"}});
  held.reset();
  pass.join();

  // The parentheses keep the commas inside the braces from being taken as separators of macro
  // arguments.
  EXPECT_EQ(read("K1"), (std::vector<transactionConfirmation>{{"lock-3", "t-3"}}));
  EXPECT_THAT(keyService_.downloads(), IsEmpty());
}

TEST_F(TransactionCacheTest, OnlyStaleTemporaryFilesAreClearedAndNeverReported) {
  makeCache(true);
  const Clock::time_point now = Clock::now();
  const fs::path stale = directory_ / ".tmp-transaction-cache-00000000000000aa";
  const fs::path young = directory_ / ".tmp-transaction-cache-00000000000000bb";
  writeText(stale, "[\n {");
  writeText(young, "[\n {");
  setModified(stale, now - std::chrono::minutes(5));
  // Against this time the first file is five minutes old and the second practically new. A new one
  // may belong to a write still under way, so a pass has to leave it alone.
  setNow(now);
  logs_.clear();
  cache_->expirePass();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
  // Removing the stale file leaves no record either: it belongs to no key, so there is no download
  // to report.
  EXPECT_THAT(logs_.lines(), IsEmpty());
  EXPECT_THAT(keyService_.downloads(), IsEmpty());
}

TEST_F(TransactionCacheTest, TemporaryFilesLeftByACutWriteGoWhenTheDirectoryIsSetUp) {
  // What a process stopped in the middle of writes left behind, however young.
  fs::create_directories(directory_);
  const fs::path young = directory_ / ".tmp-transaction-cache-00000000000000aa";
  const fs::path old = directory_ / ".tmp-transaction-cache-00000000000000bb";
  writeText(young, "[\n {");
  writeText(old, "[\n {");
  setModified(old, Clock::now() - std::chrono::minutes(5));
  writeText(directory_ / "K1", kTwoEntriesText);
  writeText(directory_ / ".tmp-other", "kept");

  // The clearing happens inside makeCache, through createDirectory. Unlike a pass it ignores age,
  // since no write of this cache can be under way yet. It goes by the full temporary prefix, so
  // ".tmp-other" stays.
  makeCache(true);
  EXPECT_THAT(
      tree(directory_),
      ElementsAre(std::pair<const std::string, std::string>(".tmp-other", "kept"),
                  std::pair<const std::string, std::string>("K1", std::string(kTwoEntriesText))));
  EXPECT_THAT(logs_.lines(), IsEmpty());
  EXPECT_THAT(keyService_.downloads(), IsEmpty());
}

TEST_F(TransactionCacheTest, TheExpiryTaskRunsPassesUntilTheCacheGoes) {
  CacheTiming timing;
  timing.maxAge = std::chrono::milliseconds(0);
  timing.passWait = std::chrono::milliseconds(10);
  makeCache(true, std::move(timing));
  // Written before the task starts: with no age limit a pass would take the write's temporary
  // file away from under it.
  write("K1", kTwoEntries);
  cache_->startExpiryTask();
  // Bounds the polling, so that a task which never removes the file ends in a failed check and not
  // in an endless loop. The steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(directory_ / "K1") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(directory_ / "K1"));
  cache_.reset();  // stops and joins the task, so the pass that removed the file has reported it
  EXPECT_THAT(keyService_.downloads(), Contains(RecordingKeyService::Downloaded{"K1", false}));
}

// Fails the failed-download notifications of the first two expired keys: the first with an
// exception, the second with something that is none; records the rest.
class FailingTwiceKeyService : public RecordingKeyService {
 public:
  service::FlagResult TransactionDownloaded(const std::string& keyId, bool success) override {
    // Calls count from 0, so the first two fail and the third is the first to reach the recording
    // base class. A failed call is therefore never among downloads().
    const int call = calls_++;
    if (call == 0) throw std::runtime_error("platform went away");
    // An int is not a std::exception, so the task survives this only if it catches everything.
    if (call == 1) throw 7;
    return RecordingKeyService::TransactionDownloaded(keyId, success);
  }

 private:
  std::atomic<int> calls_{0};
};

TEST_F(TransactionCacheTest, APassThatThrowsIsLoggedAndTheNextPassRuns) {
  // Declared before the cache, which keeps a reference to it, and so destroyed after it. makeCache
  // would bind the fixture's own service, hence the separate cache here.
  FailingTwiceKeyService keyService;
  CacheTiming timing;
  timing.passWait = std::chrono::milliseconds(10);
  auto cache =
      std::make_unique<TransactionCache>(directory_.string(), keyService, true, std::move(timing));
  cache->createDirectory();
  // Each pass removes the first expired file and then stops at its notification, until the
  // notifications go through.
  for (const std::string name : {"a", "b", "c"}) {
    writeText(directory_ / name, "[]");
    setModified(directory_ / name, Clock::now() - std::chrono::minutes(10));
  }
  cache->startExpiryTask();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (keyService.downloads().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joins the task, so that the log and the directory no longer change while they are checked.
  cache.reset();

  // The files "a" and "b" were gone before their notifications failed, so no later pass finds them
  // and only "c" is reported.
  EXPECT_THAT(keyService.downloads(), ElementsAre(RecordingKeyService::Downloaded{"c", false}));
  std::vector<testsupport::LogLine> failures;
  for (const auto& line : logs_.lines()) {
    if (line.level == "error") failures.push_back(line);
  }
  EXPECT_THAT(failures,
              ElementsAre(logLine("error", "controller-transaction",
                                  "The transaction cache expiry pass failed. [platform went away]"),
                          logLine("error", "controller-transaction",
                                  "The transaction cache expiry pass failed. [unknown error]")));
  EXPECT_TRUE(fs::is_empty(directory_));
}

TEST_F(TransactionCacheTest, TheFirstPassWaitsForThePause) {
  CacheTiming timing;
  // With no age allowed, the first pass would take K1 at once, so finding the file later proves
  // that no pass has run.
  timing.maxAge = std::chrono::milliseconds(0);
  timing.passWait = std::chrono::hours(1);
  makeCache(true, std::move(timing));
  write("K1", kTwoEntries);
  cache_->startExpiryTask();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(directory_ / "K1"));
  cache_.reset();  // a task in its pause stops at once
}

// ---- Concurrency --------------------------------------------------------------------------------

TEST_F(TransactionCacheTest, ManyKeysAtOnceEachGetTheirOwnWholeFile) {
  makeCache(true);
  constexpr int kKeys = 16;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int key = 0; key < kKeys; ++key) {
    // The key number is captured by value because the loop variable moves on while the threads
    // run; the rest is shared by reference.
    threads.emplace_back([&, key] {
      const std::string keyId = "key-" + std::to_string(key);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<transactionConfirmation> entries;
        // Writes one to five entries, for example three in round 7 (7 % 5 = 2): "7-0", "7-1" and
        // "7-2". Every fifth round falls back from five entries to one, so remains of a longer
        // page would be noticed.
        for (int i = 0; i <= round % 5; ++i) {
          entries.push_back({keyId + "-lock", std::to_string(round) + "-" + std::to_string(i)});
        }
        // One lock spans the write and the read, so the read must return exactly what this round
        // wrote.
        const auto held = cache_->lock(keyId);
        cache_->write(held, entries);
        if (cache_->read(held) != entries) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory_)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kKeys));  // no temporary file left
}

TEST_F(TransactionCacheTest, AReaderWithoutTheLockNeverSeesATornFile) {
  makeCache(true);
  // Two pages of very different sizes, written in turn while a reader looks at the file directly.
  std::vector<transactionConfirmation> small = {{"l", "t"}};
  std::vector<transactionConfirmation> large;
  for (int i = 0; i < 2000; ++i) large.push_back({"lock-" + std::to_string(i), "t"});
  // The only two contents a reader may ever see. An empty file counts as torn too, since the empty
  // text is not in the set.
  const std::set<std::string> whole = {cacheFileText(small), cacheFileText(large)};

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(directory_ / "K1", std::ios::binary);
      // Until the first write has finished there is no file, which is not a torn one.
      if (!in) continue;
      std::ostringstream text;
      // An opened stream stays with the file it opened even when another is renamed over it, so a
      // slow read still ends with one whole page.
      text << in.rdbuf();
      if (!whole.contains(text.str())) ++torn;
    }
  });
  // Even rounds write the large page and odd ones the small, so each write changes the size, in
  // both directions over the run.
  for (int round = 0; round < 300; ++round) write("K1", round % 2 ? small : large);
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace controller
