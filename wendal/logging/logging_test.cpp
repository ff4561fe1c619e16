#include "wendal/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log/console_text.h"
#include "core/text/local_time.h"

namespace logging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Removes escapes made of ESC, "[", one run of digits and "m", so "\x1b[32mINFO\x1b[0m" becomes
// "INFO". An escape with several numbers separated by semicolons would stay in the text.
std::string withoutColours(const std::string& line) {
  static const std::regex colour("\x1b\\[[0-9]+m");
  return std::regex_replace(line, colour, "");
}

// The seconds a record written between `before` and `after` may carry.
std::vector<std::time_t> secondsBetween(std::time_t before, std::time_t after) {
  // Both ends are included: 100 and 101 give {100, 101}, because the clock may tick while the
  // record is written.
  std::vector<std::time_t> seconds;
  for (std::time_t t = before; t <= after; ++t) seconds.push_back(t);
  return seconds;
}

// Captures each finished line in `lines_`, newline included, in the order in which the logger
// hands them over.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetForTesting();
    setSinkForTesting([this](std::string_view line) {
      // The lock lets the sink run on whichever thread logs, and the view is copied into a string
      // the fixture owns.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink holds `this`, so it has to be removed before the fixture is destroyed.
    setSinkForTesting(nullptr);
    resetForTesting();
  }

  std::vector<std::string> takeLines() {
    std::lock_guard lock(mutex_);
    // Leaves an empty list behind, so a later call returns only the lines written since; tests
    // with several rounds depend on that.
    return std::exchange(lines_, {});
  }
  // A wrong count is reported without stopping the test, and no line at all gives an empty string,
  // so front() is not called on an empty vector.
  std::string onlyLine() {
    auto lines = takeLines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.front();
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LoggingTest, InfoJsonRecordIsTheExactLineWithUnixSeconds) {
  initLogging("info", "json", "tolvane");
  const std::time_t before = std::time(nullptr);
  LOG_INFO().str("module", "main").msg("hello");
  const std::time_t after = std::time(nullptr);

  const std::string line = onlyLine();
  // The match keeps iterators into `line`, which is why the line is a named variable that outlives
  // it.
  std::smatch match;
  // The whole line has to match, so an extra member, another order or a missing final newline
  // fails here.
  ASSERT_TRUE(std::regex_match(
      line, match,
      std::regex(
          R"(\{"level":"info","app":"tolvane","module":"main","time":(\d+),"message":"hello"\}\n)")))
      << line;
  const auto t = static_cast<std::time_t>(std::stoll(match[1]));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(LoggingTest, LevelOptionChoosesTheRecordsWrittenAndTheAppMember) {
  struct Case {
    std::string level;
    std::vector<std::string> written;
    bool hasApp;
  };
  // Each row gives the option, the levels expected among the four records written below, and
  // whether `app` appears. An unknown word, an empty one and the upper-case "DEBUG" all fall back
  // to info.
  const std::vector<Case> cases = {
      {"debug", {"debug", "info", "warn", "error"}, false},
      {"info", {"info", "warn", "error"}, true},
      {"warn", {"warn", "error"}, true},
      {"error", {"error"}, true},
      {"trace", {"info", "warn", "error"}, true},
      {"", {"info", "warn", "error"}, true},
      {"DEBUG", {"info", "warn", "error"}, true},  // callers lower-case; the compare is exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level \"" + c.level + "\"");
    resetForTesting();
    initLogging(c.level, "json", "orvan-vezo");
    LOG_DEBUG().msg("m");
    LOG_INFO().msg("m");
    LOG_WARN().msg("m");
    LOG_ERROR().msg("m");
    std::vector<std::string> written;
    // Collects the levels in writing order, so the comparison after the loop catches missing,
    // extra and reordered records.
    for (const auto& line : takeLines()) {
      const auto record = nlohmann::json::parse(line);
      written.push_back(record.at("level").get<std::string>());
      EXPECT_EQ(record.contains("app"), c.hasApp) << line;
      if (c.hasApp) {
        EXPECT_EQ(record.at("app"), "orvan-vezo");
      }
    }
    EXPECT_EQ(written, c.written);
    // Debug comes first in a row's list exactly when it is enabled, and no list is empty, so
    // front() is valid.
    EXPECT_EQ(enabled(Level::Debug), c.written.front() == "debug");
    // These two are only asked about, since writing them would end the process or throw.
    EXPECT_TRUE(enabled(Level::Fatal));
    EXPECT_TRUE(enabled(Level::Panic));
  }
}

TEST_F(LoggingTest, FormatOptionChoosesJsonOrConsoleLines) {
  // The second value says whether console lines are expected. "JSON" gives them because the
  // comparison is case-sensitive.
  const std::vector<std::pair<std::string, bool>> cases = {{"json", false},  {"console", false},
                                                           {"pretty", true}, {"text", true},
                                                           {"", true},       {"JSON", true}};
  for (const auto& [format, console] : cases) {
    SCOPED_TRACE("format \"" + format + "\"");
    resetForTesting();
    initLogging("info", format, "tolvane");
    LOG_INFO().str("module", "main").msg("hello");
    const std::string line = onlyLine();
    if (console) {
      EXPECT_THAT(withoutColours(line), HasSubstr(" |INFO| hello app=tolvane module=main\n"));
    } else {
      // A console line is not valid JSON, so parse would throw and fail the test.
      EXPECT_EQ(nlohmann::json::parse(line).at("message"), "hello");
    }
  }
}

TEST_F(LoggingTest, ConsoleLineReadsTimeLevelMessageAndSortedFields) {
  initLogging("info", "pretty", "tolvane");
  const std::time_t before = std::time(nullptr);
  LOG_INFO().str("module", "main").msg("hello");
  const std::time_t after = std::time(nullptr);
  const std::string line = onlyLine();

  bool matched = false;
  for (const std::time_t t : secondsBetween(before, after)) {
    const std::string time =
        text::formatLocalTime(std::chrono::system_clock::from_time_t(t), text::TimeLayout::Rfc3339);
    if (withoutColours(line) != time + " |INFO| hello app=tolvane module=main\n") continue;
    matched = true;
    EXPECT_EQ(line, "\x1b[90m" + time +
                        "\x1b[0m |\x1b[32mINFO\x1b[0m| \x1b[0mhello\x1b[0m"
                        " \x1b[36mapp\x1b[0m=tolvane \x1b[36mmodule\x1b[0m=main\n");
  }
  EXPECT_TRUE(matched) << line;
}

TEST_F(LoggingTest, ConsoleLevelWordsAndColours) {
  // The debug level lets all five records through and also leaves out `app`.
  initLogging("debug", "pretty", "tolvane");
  LOG_DEBUG().msg("m");
  LOG_INFO().msg("m");
  LOG_WARN().msg("m");
  LOG_ERROR().msg("m");
  // The panic line is written before the throw, so it is the fifth line taken below.
  EXPECT_THROW(LOG_PANIC().msg("m"), PanicError);
  const std::vector<std::string> expected = {"|\x1b[35mDEBUG\x1b[0m|", "|\x1b[32mINFO\x1b[0m|",
                                             "|\x1b[33mWARN\x1b[0m|", "|\x1b[31mERROR\x1b[0m|",
                                             "|\x1b[31mPANIC\x1b[0m|"};
  const auto lines = takeLines();
  // Stops on a wrong count, because the loop uses one index for both lists.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(expected[i]));
    EXPECT_THAT(lines[i], Not(HasSubstr("app")));  // no app at the debug level
  }
}

TEST_F(LoggingTest, ConsoleFieldsAreSortedByNameAndNumbersBare) {
  initLogging("info", "pretty", "tolvane");
  // Added as zeta, count, module, beta; expected as app, beta, count, module, zeta. Only "a b"
  // gets quotes, because of its space.
  LOG_INFO().str("zeta", "z").num("count", -42).str("module", "main").str("beta", "a b").msg("m");
  EXPECT_THAT(withoutColours(onlyLine()),
              HasSubstr("| m app=tolvane beta=\"a b\" count=-42 module=main zeta=z\n"));

  // More fields than the record keeps inline, and a name given twice.
  LOG_INFO()
      .str("k9", "9")
      .str("k1", "1")
      .str("k8", "8")
      .str("k2", "2")
      .str("k7", "7")
      .str("k3", "3")
      .str("k6", "6")
      .str("k4", "4")
      .str("k5", "5")
      .str("k1", "again")
      .msg("m");
  // Ten added fields exceed the eight inline places. The second k1 replaces the first, which
  // leaves nine k names in sorted order.
  EXPECT_THAT(withoutColours(onlyLine()),
              HasSubstr("| m app=tolvane k1=again k2=2 k3=3 k4=4 k5=5 k6=6 k7=7 k8=8 k9=9\n"));
}

TEST_F(LoggingTest, JsonFieldsKeepTheOrderInWhichTheyWereAdded) {
  initLogging("info", "json", "tolvane");
  LOG_WARN().str("zeta", "z").num("count", 7).str("module", "m").msg("x");
  // `app` follows the level directly and `time` comes after the record's own fields. Comparing
  // only the start keeps the clock out of the check.
  EXPECT_THAT(onlyLine(),
              ::testing::StartsWith(
                  R"({"level":"warn","app":"tolvane","zeta":"z","count":7,"module":"m","time":)"));
}

TEST_F(LoggingTest, EmptyMessageShowsAbsenceMarkerOrIsLeftOut) {
  initLogging("info", "json", "tolvane");
  // With an empty message the JSON form drops the member, while the console form below prints
  // <nil> in its place.
  LOG_INFO().str("module", "main").msg("");
  const auto record = nlohmann::json::parse(onlyLine());
  EXPECT_FALSE(record.contains("message"));
  EXPECT_TRUE(record.contains("time"));

  resetForTesting();
  initLogging("info", "pretty", "tolvane");
  LOG_INFO().str("module", "main").msg("");
  EXPECT_THAT(withoutColours(onlyLine()), HasSubstr(" |INFO| <nil> app=tolvane module=main\n"));
}

TEST_F(LoggingTest, JsonTextsAreEscapedAndAlwaysValid) {
  initLogging("info", "json", "tolvane");
  // Mixes quotes, a backslash, control characters and a valid é with two bytes that are not UTF-8
  // here: 0xff never occurs in it, and 0xc3 needs a continuation byte but is followed by a space.
  const std::string nasty = std::string("say \"hi\"\\\n\t\x01 ") + "\xff\xc3" + " é";
  LOG_ERROR().str("va\"lue", nasty).msg(nasty);
  const std::string line = onlyLine();
  EXPECT_THAT(line, HasSubstr(R"("va\"lue":"say \"hi\"\\\n\t\u0001 )"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // the newline in the text is escaped
  // Parsing undoes the escapes, so the text comes back unchanged except that each bad byte has
  // become one U+FFFD, the bytes EF BF BD.
  const auto record = nlohmann::json::parse(line);
  const std::string expected =
      std::string("say \"hi\"\\\n\t\x01 ") + "\xEF\xBF\xBD\xEF\xBF\xBD" + " é";
  EXPECT_EQ(record.at("va\"lue"), expected);
  EXPECT_EQ(record.at("message"), expected);
}

TEST(ConsoleTextTest, ValuesAreQuotedOnlyWhenNeeded) {
  // A space, quote, backslash, control character or non-ASCII byte puts a value in quotes; "=" and
  // an empty value do not. The é is quoted but kept as it is, while U+2028 (e2 80 a8) is escaped.
  // The NUL case passes its length of 4, since the literal alone would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab", "ab"},
      {"a b", R"("a b")"},
      {"", ""},
      {"http://x/y?z=1", "http://x/y?z=1"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"two\nlines\r\t", R"("two\nlines\r\t")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"esc\x1b[31m", R"("esc\x1b[31m")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"café", "\"café\""},
      {"sep\xe2\x80\xa8", R"("sep\u2028")"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    detail::appendConsoleValue(out, value);
    EXPECT_EQ(out, expected) << value;
  }
}

TEST(ConsoleTextTest, MessagesStayOnOneLine) {
  std::string out;
  // Unlike a field value, a message keeps its quotes and spaces bare. The newline turns into a
  // backslash and "n", ESC into \x1b, and the invalid byte into U+FFFD.
  detail::appendConsoleMessage(out, "Could not \"do\" it. [a b]\nFAKE\x1b[31m \xff é");
  EXPECT_EQ(out, "Could not \"do\" it. [a b]\\nFAKE\\x1b[31m \xEF\xBF\xBD é");
}

TEST_F(LoggingTest, ArgumentsOfDroppedRecordsAreNotEvaluated) {
  initLogging("warn", "json", "tolvane");
  int evaluated = 0;
  const auto costly = [&evaluated] {
    ++evaluated;
    return std::string("value");
  };
  LOG_DEBUG().str("v", costly()).msg(costly());
  LOG_INFO().str("v", costly()).msg(costly());
  EXPECT_EQ(evaluated, 0);
  LOG_WARN().str("v", costly()).msg(costly());
  // One written record evaluates both of its arguments, the field value and the message.
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(takeLines().size(), 1u);
}

TEST_F(LoggingTest, MacroIsOneStatementInsideAnUnbracedIfElse) {
  initLogging("info", "json", "tolvane");
  int elseTaken = 0;
  // The true round writes the line and the false round takes the else, so the else has to belong
  // to this `if` and not to anything inside the macro.
  for (const bool condition : {true, false}) {
    if (condition)
      LOG_INFO().msg("then");
    else
      ++elseTaken;
  }
  EXPECT_EQ(elseTaken, 1);
  const auto lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("message":"then")"));
}

TEST_F(LoggingTest, BeforeSetUpEveryLevelIsJsonWithTextTimeAndNoApp) {
  LOG_DEBUG().str("module", "main").msg("d");
  LOG_INFO().msg("i");
  LOG_ERROR().msg("Could not parse proxy URL [x].");
  // The time must be quoted text ending in Z or an offset, and there is no room for `app`. The raw
  // string needs the delimiter "re" because the pattern itself contains )".
  const std::regex form(
      R"re(\{"level":"(debug|info|error)"(,"module":"main")?,"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","message":"[^"]+"\}\n)re");
  const auto lines = takeLines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST_F(LoggingTest, PanicWritesItsLineThenThrows) {
  initLogging("error", "json", "tolvane");
  try {
    LOG_PANIC().str("module", "main").msg("broken [x]");
    // Reached only if msg returns instead of throwing.
    FAIL() << "no PanicError";
  } catch (const PanicError& error) {
    // The exception carries the bare message, without the level or fields.
    EXPECT_STREQ(error.what(), "broken [x]");
  }
  EXPECT_THAT(onlyLine(), HasSubstr(R"({"level":"panic","app":"tolvane","module":"main","time":)"));
}

TEST(LoggingDeathTest, FatalWritesItsLineThenExitsWithStatusOne) {
  // In this style the child process runs the test binary anew instead of going on from a fork of
  // the current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error. Status 3 would show that msg had
  // returned.
  EXPECT_EXIT(
      {
        resetForTesting();
        initLogging("error", "json", "tolvane");
        LOG_FATAL().str("module", "main").msg("bye");
        std::exit(3);
      },
      ::testing::ExitedWithCode(1),
      R"(\{"level":"fatal","app":"tolvane","module":"main","time":[0-9]+,"message":"bye"\})");
}

// Many threads log long lines (beyond the pipe's atomic-write size) to standard error, which is a
// pipe here: every line arrives whole.
TEST(LoggingConcurrencyTest, LinesOfManyThreadsNeverMix) {
  resetForTesting();
  initLogging("info", "json", "tolvane");
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // Keeps the original standard error so that it can be put back after the writers finish.
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_GE(dup2(pipeEnds[1], STDERR_FILENO), 0);
  // The reader sees the end of the pipe only when every write end is closed, so standard error
  // must be the only one left.
  close(pipeEnds[1]);

  std::string received;
  // Has to read while the writers run: they send about 16 MB, and a full pipe would block them for
  // good.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string padding(10000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        LOG_INFO().num("thread", t).num("line", i).str("padding", padding).msg("concurrent");
      }
    });
  }
  for (auto& writer : writers) writer.join();
  dup2(savedStderr, STDERR_FILENO);  // closes the pipe's last write end
  close(savedStderr);
  // Must follow the restoring of standard error above; with a write end still open, read would
  // never return 0 and this join would hang.
  reader.join();
  close(pipeEnds[0]);
  resetForTesting();

  std::set<std::pair<int, int>> seen;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    // Stops on an unfinished last line. Otherwise npos + 1 would wrap to 0 and the loop would
    // start over.
    ASSERT_NE(end, std::string::npos);
    // Lines that had mixed would fail to parse or fail the padding check.
    const auto record = nlohmann::json::parse(received.substr(start, end - start));
    EXPECT_EQ(record.at("padding"), padding);
    EXPECT_EQ(record.at("message"), "concurrent");
    seen.emplace(record.at("thread").get<int>(), record.at("line").get<int>());
    start = end + 1;
  }
  // The set drops duplicates, so 8 * 200 = 1600 distinct pairs mean that every record arrived.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace logging
