#include "wendal/common/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace common {
namespace {

using namespace std::chrono_literals;

Config parseOrFail(const std::string& yaml) {
  std::string error;
  const auto config = parseConfig(yaml, &error);
  EXPECT_TRUE(config.has_value()) << yaml << "\n" << error;
  return config.value_or(Config{});
}

const char* const kFullFile = R"(
application:
  worker-pool-size: 4
  hash-password: true
  listen: ":8080"
  poll-rate: 1m
  message-check-rate: 30s
  offline-duration: 2h45m
  schedule-grace: 1h
  update-on-comms-error: yes
  data-dir: ./data
  log-state-events: true
  handle-key-swop: auto
orvand:
  url: http://127.0.0.1:9090
  username: service
  password: "s3cret: x"
  max: 8
  timeout: 30s
mongo:
  url: mongodb://127.0.0.1:27017
  username: mongo-user
  password: mongo-pass
plain:
  url: http://127.0.0.1:9091
  username: login
  password: login-pass
  max: 2
  timeout: 1500ms
mq:
  url: amqp://${username}:${password}@127.0.0.1:5672/
  username: mq-user
  password: mq-pass
  buffer-size: 64
jwt:
  secret: change-me
  duration: 1h
)";

TEST(ParseConfig, FillsEveryKey) {
  const Config config = parseOrFail(kFullFile);
  const ApplicationSettings& app = config.App;
  EXPECT_EQ(app.WorkerPoolSize, 4);
  EXPECT_TRUE(app.HashPassword);
  EXPECT_EQ(app.Listen, ":8080");
  EXPECT_EQ(app.PollRate, 1min);
  EXPECT_EQ(app.MessageCheckRate, 30s);
  EXPECT_EQ(app.OfflineDuration, 2h + 45min);
  EXPECT_EQ(app.ScheduleGrace, 1h);
  EXPECT_TRUE(app.UpdateCommsError);
  EXPECT_EQ(app.DataDir, "./data");
  EXPECT_TRUE(app.LogStateEvents);
  EXPECT_EQ(app.HandleKeySwop, "auto");

  EXPECT_EQ(config.OrvandSettings.URL, "http://127.0.0.1:9090");
  EXPECT_EQ(config.OrvandSettings.Username, "service");
  EXPECT_EQ(config.OrvandSettings.Password, "s3cret: x");
  EXPECT_EQ(config.OrvandSettings.Max, 8);
  EXPECT_EQ(config.OrvandSettings.Timeout, 30s);

  EXPECT_EQ(config.MongoSettings.URL, "mongodb://127.0.0.1:27017");
  EXPECT_EQ(config.MongoSettings.Username, "mongo-user");
  EXPECT_EQ(config.MongoSettings.Password, "mongo-pass");

  EXPECT_EQ(config.LoginSettings.URL, "http://127.0.0.1:9091");
  EXPECT_EQ(config.LoginSettings.Username, "login");
  EXPECT_EQ(config.LoginSettings.Password, "login-pass");
  EXPECT_EQ(config.LoginSettings.Max, 2);
  EXPECT_EQ(config.LoginSettings.Timeout, 1500ms);

  EXPECT_EQ(config.MQ.URL, "amqp://${username}:${password}@127.0.0.1:5672/");
  EXPECT_EQ(config.MQ.Username, "mq-user");
  EXPECT_EQ(config.MQ.Password, "mq-pass");
  EXPECT_EQ(config.MQ.BufferSize, 64);

  EXPECT_EQ(config.JWT.Secret, "change-me");
  EXPECT_EQ(config.JWT.Duration, 1h);
}

TEST(ParseConfig, ReadsTheExampleFile) {
  std::ifstream file(std::string(WENDAL_SOURCE_DIR) + "/config.example.yaml");
  ASSERT_TRUE(file) << "config.example.yaml is missing";
  const std::string yaml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const Config config = parseOrFail(yaml);
  // Started as it stands, the example is reachable from this machine only.
  EXPECT_EQ(config.App.Listen, "127.0.0.1:8080");
  EXPECT_EQ(config.OrvandSettings.Max, 8);
  EXPECT_EQ(config.OrvandSettings.Timeout, 30s);
  EXPECT_EQ(config.LoginSettings.Timeout, 30s);
  EXPECT_EQ(config.JWT.Duration, 1h);
  EXPECT_EQ(config.App.ScheduleGrace, 1h);
  EXPECT_TRUE(config.App.LogStateEvents);
  EXPECT_FALSE(config.App.HashPassword);
  // The limits it shows are the defaults.
  const ServerLimits shown = serverLimits(config.App);
  const ServerLimits defaults;
  EXPECT_EQ(config.App.BodyLimit, 8 * 1024 * 1024);
  EXPECT_EQ(shown.bodyLimit, defaults.bodyLimit);
  EXPECT_EQ(shown.headerTimeout, defaults.headerTimeout);
  EXPECT_EQ(shown.bodyTimeout, defaults.bodyTimeout);
  EXPECT_EQ(shown.sendTimeout, defaults.sendTimeout);
  EXPECT_EQ(config.App.IdleTimeout, defaults.idleTimeout);
  EXPECT_EQ(config.App.StopTimeout, defaults.stopTimeout);
}

TEST(ParseConfig, ReadsDurationsAsTextsOrNanoseconds) {
  const struct {
    std::string value;
    std::chrono::nanoseconds expected;
  } cases[] = {
      {"30", 30ns},
      {"30s", 30s},
      {"1h", 1h},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"0", 0ns},
      {"-1.5h", -90min},
      {"\"30s\"", 30s},
      {"'2h45m'", 2h + 45min},
      {"~", 0ns},
      {"", 0ns},
      {"9223372036854775807", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    const Config config = parseOrFail("orvand:\n  timeout: " + c.value + "\n");
    EXPECT_EQ(config.OrvandSettings.Timeout, c.expected) << c.value;
  }
}

TEST(ParseConfig, ServerLimitsAreTheSettingsOrTheirDefaults) {
  const auto set = parseConfig(
      "application:\n  body-limit: 1000\n  header-timeout: 2s\n  body-timeout: 3s\n"
      "  send-timeout: 4s\n  idle-timeout: 5s\n  stop-timeout: 1500ms\n");
  ASSERT_TRUE(set);
  const ServerLimits limits = serverLimits(set->App);
  EXPECT_EQ(limits.bodyLimit, 1000u);
  EXPECT_EQ(limits.headerTimeout, 2s);
  EXPECT_EQ(limits.bodyTimeout, 3s);
  EXPECT_EQ(limits.sendTimeout, 4s);
  EXPECT_EQ(limits.idleTimeout, 5s);
  EXPECT_EQ(limits.stopTimeout, 1500ms);

  const auto unset = parseConfig("application:\n  listen: \":8080\"\n");
  ASSERT_TRUE(unset);
  const ServerLimits defaults = serverLimits(unset->App);
  EXPECT_EQ(defaults.bodyLimit, 8u * 1024 * 1024);
  EXPECT_EQ(defaults.headerTimeout, 60s);
  EXPECT_EQ(defaults.bodyTimeout, 60s);
  EXPECT_EQ(defaults.sendTimeout, 60s);
  EXPECT_EQ(defaults.idleTimeout, 180s);
  EXPECT_EQ(defaults.stopTimeout, 30s);
}

TEST(ParseConfig, ReadsYamlBooleans) {
  const struct {
    std::string value;
    bool expected;
  } cases[] = {
      {"true", true},   {"True", true}, {"TRUE", true}, {"yes", true}, {"on", true},
      {"false", false}, {"no", false},  {"off", false}, {"~", false},
  };
  for (const auto& c : cases) {
    const Config config = parseOrFail("application:\n  log-state-events: " + c.value + "\n");
    EXPECT_EQ(config.App.LogStateEvents, c.expected) << c.value;
  }
}

TEST(ParseConfig, TakesScalarsOfAnyKindAsTexts) {
  const Config config = parseOrFail("application:\n  listen: 8080\n  data-dir: true\n");
  EXPECT_EQ(config.App.Listen, "8080");
  EXPECT_EQ(config.App.DataDir, "true");
}

TEST(ParseConfig, LeavesMissingAndEmptyPartsZero) {
  for (const std::string yaml :
       {"", "# only a comment\n", "application:\n", "orvand: ~\nplain: {}\n",
        "jwt:\n  secret:\n  duration:\n", "application:\n  listen: ':1'\n"}) {
    const Config config = parseOrFail(yaml);
    EXPECT_EQ(config.OrvandSettings.URL, "") << yaml;
    EXPECT_EQ(config.OrvandSettings.Max, 0) << yaml;
    EXPECT_EQ(config.OrvandSettings.Timeout, 0ns) << yaml;
    EXPECT_EQ(config.LoginSettings.URL, "") << yaml;
    EXPECT_EQ(config.JWT.Secret, "") << yaml;
    EXPECT_EQ(config.JWT.Duration, 0ns) << yaml;
    EXPECT_FALSE(config.App.HashPassword) << yaml;
    EXPECT_EQ(config.App.HandleKeySwop, "") << yaml;
    EXPECT_EQ(config.MQ.BufferSize, 0) << yaml;
  }
}

TEST(ParseConfig, IgnoresUnknownKeysAndSections) {
  const Config config = parseOrFail(
      "application:\n  listen: ':9000'\n  colour: blue\n  nested: {a: [1, 2]}\n"
      "extra:\n  anything: [1, 2]\nlist: [x]\n");
  EXPECT_EQ(config.App.Listen, ":9000");
}

TEST(ParseConfig, KeepsTheFirstOfDuplicateKeys) {
  const Config config = parseOrFail("jwt:\n  secret: first\n  secret: second\n");
  EXPECT_EQ(config.JWT.Secret, "first");
}

TEST(ParseConfig, RefusesValuesThatDoNotFit) {
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"orvand:\n  max: eight\n",
       "line 2, column 8: orvand.max: cannot read \"eight\" as an integer"},
      {"orvand:\n  max: \"8\"\n", "line 2, column 8: orvand.max: cannot read \"8\" as an integer"},
      {"orvand:\n  max: 8.5\n", "line 2, column 8: orvand.max: cannot read \"8.5\" as an integer"},
      {"orvand:\n  max: 99999999999999999999\n",
       "line 2, column 8: orvand.max: cannot read \"99999999999999999999\" as an integer"},
      {"mq:\n  buffer-size: [1]\n", "line 2, column 16: mq.buffer-size: expected a single value"},
      {"orvand:\n  timeout: 30x\n",
       "line 2, column 12: orvand.timeout: cannot read \"30x\" as a duration (time: unknown unit "
       "\"x\" in duration \"30x\")"},
      {"orvand:\n  timeout: \"30\"\n",
       "line 2, column 12: orvand.timeout: cannot read \"30\" as a duration (time: missing unit in "
       "duration \"30\")"},
      {"jwt:\n  duration: 1.5\n",
       "line 2, column 13: jwt.duration: cannot read \"1.5\" as a duration (time: missing unit in "
       "duration \"1.5\")"},
      {"jwt:\n  duration: 9223372036854775808\n",
       "line 2, column 13: jwt.duration: cannot read \"9223372036854775808\" as a duration (time: "
       "missing unit in duration \"9223372036854775808\")"},
      {"application:\n  hash-password: maybe\n",
       "line 2, column 18: application.hash-password: cannot read \"maybe\" as a boolean"},
      {"application:\n  hash-password: \"true\"\n",
       "line 2, column 18: application.hash-password: cannot read \"true\" as a boolean"},
      {"application:\n  listen: [a, b]\n",
       "line 2, column 11: application.listen: expected a single value"},
      {"jwt:\n  secret: {a: b}\n", "line 2, column 11: jwt.secret: expected a single value"},
      {"orvand: http://x\n", "line 1, column 9: orvand: expected a mapping of keys"},
      {"- a\n- b\n", "line 1, column 1: configuration: expected a mapping of sections"},
      {"just text\n", "line 1, column 1: configuration: expected a mapping of sections"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseConfig(c.yaml, &error).has_value()) << c.yaml;
    EXPECT_EQ(error, c.error) << c.yaml;
  }
}

TEST(ParseConfig, RefusesMalformedYaml) {
  for (const std::string yaml : {"application:\n  listen: [\n", "a: b: c\n", "jwt:\n\tsecret: x\n",
                                 "orvand:\n  url: a\n bad: b\n"}) {
    std::string error;
    EXPECT_FALSE(parseConfig(yaml, &error).has_value()) << yaml;
    EXPECT_NE(error.find("line"), std::string::npos) << error;
  }
}

TEST(ParseConfig, SurvivesDeepNesting) {
  std::string yaml = "extra: ";
  for (int i = 0; i < 5000; ++i) yaml += "[";
  std::string error;
  EXPECT_FALSE(parseConfig(yaml, &error).has_value());
  EXPECT_FALSE(error.empty());
}

class ReadConfigTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& content) {
    char name[] = "/tmp/wendal-config-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    path_ = name;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  std::string path_;
};

TEST_F(ReadConfigTest, ReadsAFile) {
  const Config config = readConfig(writeFile("jwt:\n  duration: 90m\n"));
  EXPECT_EQ(config.JWT.Duration, 90min);
}

TEST_F(ReadConfigTest, MissingFileEndsTheProcess) {
  EXPECT_EXIT(readConfig("/nonexistent/wendal.yaml"), ::testing::ExitedWithCode(1),
              "Could not read config file. open /nonexistent/wendal.yaml: No such file or "
              "directory");
}

TEST_F(ReadConfigTest, DirectoryEndsTheProcess) {
  EXPECT_EXIT(readConfig("/tmp"), ::testing::ExitedWithCode(1),
              "Could not read config file. read /tmp: Is a directory");
}

TEST_F(ReadConfigTest, BadValueEndsTheProcess) {
  const std::string path = writeFile("orvand:\n  max: eight\n");
  EXPECT_EXIT(readConfig(path), ::testing::ExitedWithCode(1),
              "Could not parse config file. line 2, column 8: orvand.max: cannot read");
}

}  // namespace
}  // namespace common
