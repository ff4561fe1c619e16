// The command line, the configuration file and the exit codes of vorl-wendal.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "tests/wendal/wendal_fixture.h"

namespace wendal_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Does not start the program by itself: a test either runs it to its end with `run` and looks at
// the exit status, or calls `startWendal` after changing `config`.
class OptionsTest : public WendalTest {
 protected:
  // The one fatal record of a run that ended at start.
  nlohmann::json onlyFatalRecord() {
    // Null stands for "none found yet", so a second fatal record is reported as well as a missing
    // one.
    nlohmann::json fatal;
    for (const auto& record : wendal.errorRecords()) {
      if (record.value("level", "") == "fatal") {
        EXPECT_TRUE(fatal.is_null()) << "second fatal record: " << record.dump();
        fatal = record;
      }
    }
    EXPECT_FALSE(fatal.is_null()) << "no fatal record";
    return fatal;
  }

  // Runs the program on the configuration file `path`, which must end it with status 1 and one
  // fatal record of "main" that names the file, before any server exists; gives that record's
  // message.
  std::string fatalMessageOfRun(const std::string& path) {
    EXPECT_EQ(wendal.run({"-config", path, "-format", "json"}), 1);
    // This also fails when the run left no fatal record or more than one.
    const nlohmann::json fatal = onlyFatalRecord();
    EXPECT_EQ(fatal.value("module", ""), "main");
    EXPECT_EQ(fatal.value("configFile", ""), path);
    EXPECT_EQ(wendal.standardOutput(), "");  // no server was made
    return fatal.value("message", "");
  }
};

// `-version` wins over the other options wherever it stands: the last row names a configuration
// file that does not exist and still ends with status 0 and nothing on standard error.
TEST_F(OptionsTest, VersionPrintsTwoLinesAndReadsNothing) {
  const std::string missing = wendal.dir() + "/does-not-exist.yaml";
  // The first element spells out its type, from which the type of the whole list is deduced; the
  // other rows can then be bare braces.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-version"},
        {"--version"},
        {"-version=true"},
        {"-config", missing, "-version", "-level", "debug"}}) {
    SCOPED_TRACE(arguments.back());
    EXPECT_EQ(wendal.run(arguments), 0);
    EXPECT_EQ(wendal.standardOutput(), "Vorl-Wendar\nVersion: 1.0.4\n");
    EXPECT_EQ(wendal.standardError(), "");
  }
  // The run did not create the file either.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Asking for help ends with status 2 just like a bad option; the difference is that a bad option
// puts its error line before the usage.
TEST_F(OptionsTest, BadOptionsAndHelpPrintTheUsageAndEndWithStatusTwo) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;  // the line before the usage; empty for help
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    EXPECT_EQ(wendal.run(c.arguments), 2);
    const std::string error = wendal.standardError();
    if (!c.error.empty()) {
      EXPECT_THAT(error, StartsWith(c.error));
    }
    EXPECT_THAT(error, HasSubstr("Usage of "));
    EXPECT_THAT(error, HasSubstr("Configuration file (default \"config.yaml\")"));
    EXPECT_THAT(error, HasSubstr("Displays the application version."));
    EXPECT_THAT(error, HasSubstr("Level debugging enabled accross the board. "
                                 "[debug,info,warn,error] (default \"INFO\")"));
    EXPECT_THAT(error, HasSubstr("Debug output format (default \"pretty\")"));
    // The usage goes to standard error alone.
    EXPECT_EQ(wendal.standardOutput(), "");
  }
}

TEST_F(OptionsTest, UnreadableConfigurationEndsWithAFatalRecord) {
  const std::string missing = wendal.dir() + "/missing.yaml";
  for (const std::string& path : {missing, wendal.dir()}) {  // no file; a directory
    SCOPED_TRACE(path);
    const std::string message = fatalMessageOfRun(path);
    EXPECT_THAT(message, StartsWith("Could not read config file. "));
    // Something must follow the fixed prefix, namely the reason; its wording is left open.
    EXPECT_GT(message.size(), std::string("Could not read config file. ").size());
  }
}

TEST_F(OptionsTest, UnparsableConfigurationEndsWithAFatalRecord) {
  // A valid jwt section goes into each file, so that the refusal comes from the broken part and
  // not from a missing secret.
  const std::string goodJwt = "jwt:\n  secret: \"s\"\n";
  // In order: a list that is not closed, a word where a number belongs, a word where a duration
  // belongs, and a list where one address belongs. The first is broken YAML; the others are well
  // formed and fail on the type of a value. Both kinds get the same message prefix.
  for (const std::string& yaml :
       {std::string("application: [\n") + goodJwt, "orvand:\n  max: many\n" + goodJwt,
        "orvand:\n  timeout: soon\n" + goodJwt, "application:\n  listen: [1, 2]\n" + goodJwt}) {
    SCOPED_TRACE(yaml);
    const std::string path = wendal.writeFile("bad.yaml", yaml);
    EXPECT_THAT(fatalMessageOfRun(path), StartsWith("Could not parse config file. "));
  }
}

// A secret set to an empty text and a file without any jwt section must end alike.
TEST_F(OptionsTest, EmptyOrMissingSecretIsRefused) {
  WendalConfig empty = config;
  empty.secret = "";
  const std::string withoutJwt =
      "application:\n  listen: \"127.0.0.1:0\"\norvand:\n  url: \"" + platform.url() + "\"\n";
  for (const std::string& yaml : {empty.yaml(wendal.dataDir()), withoutJwt}) {
    SCOPED_TRACE(yaml);
    const std::string path = wendal.writeFile("config.yaml", yaml);
    // Refused before the server exists: no banner, nothing listens.
    EXPECT_THAT(fatalMessageOfRun(path), HasSubstr("[secret] of section [jwt] is empty"));
  }
  // The platform's address was in both files, yet nothing was sent to it.
  EXPECT_EQ(platform.received().size(), 0u);
}

// A pool that cannot start its workers ends the program with a fatal record naming the pool and
// its max: under a 1 GiB address space a few hundred thread stacks fit, not 100000, and a queue
// for 2^30 requests not at all.
TEST_F(OptionsTest, APoolThatCannotStartEndsWithAFatalRecord) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const struct {
    std::string pool;
    std::int64_t max;
  } cases[] = {
      {"orvand", 100000},
      {"plain", 100000},  // the orvand pool's workers are running by then
      {"orvand", std::int64_t{1} << 28},
  };
  wendal.limitAddressSpace(1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool + " " + std::to_string(c.max));
    std::string yaml = config.yaml(wendal.dataDir());
    const std::size_t max = yaml.find("  max: ", yaml.find("\n" + c.pool + ":\n"));
    ASSERT_NE(max, std::string::npos);
    yaml.replace(max, yaml.find('\n', max) - max, "  max: " + std::to_string(c.max));
    const std::string path = wendal.writeFile("config.yaml", yaml);

    EXPECT_EQ(wendal.run({"-config", path, "-format", "json"}), 1);
    const nlohmann::json fatal = onlyFatalRecord();
    EXPECT_EQ(fatal.value("module", ""), "main");
    EXPECT_EQ(fatal.value("pool", ""), c.pool);
    EXPECT_EQ(fatal.value("max", std::int64_t{0}), c.max);
    EXPECT_THAT(fatal.value("message", ""),
                StartsWith("Could not start the HTTP pool [" + c.pool + "] with max [" +
                           std::to_string(c.max) + "]. ["));
    EXPECT_THAT(wendal.standardError(), Not(HasSubstr("terminate called")));
    EXPECT_EQ(wendal.standardOutput(), "");  // the server never listened
  }
}

TEST_F(OptionsTest, ASecretShorterThan32BytesIsWarnedAboutAtStart) {
  const std::string warning =
      "The setting [secret] of section [jwt] is shorter than 32 bytes: session tokens are easier "
      "to forge. Set it to a long random text.";
  const struct {
    std::string secret;
    bool warned;
  } cases[] = {
      {"change-me", true},
      {std::string(31, 'k'), true},
      {std::string(32, 'k'), false},
      {std::string(64, 'k'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret.size());
    config.secret = c.secret;
    ASSERT_NO_FATAL_FAILURE(startWendal());
    std::vector<nlohmann::json> warnings;
    for (const auto& record : wendal.errorRecords()) {
      if (record.value("level", "") == "warn") warnings.push_back(record);
    }
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u) << wendal.standardError();
      EXPECT_EQ(warnings[0].value("message", ""), warning);
      EXPECT_EQ(warnings[0].value("module", ""), "main");
      EXPECT_EQ(warnings[0].value("configFile", ""), wendal.dir() + "/config.yaml");
      EXPECT_THAT(warnings[0].dump(), Not(HasSubstr(c.secret)));
    } else {
      EXPECT_TRUE(warnings.empty()) << wendal.standardError();
    }
    // A short secret is still a secret: the service serves all the same.
    EXPECT_EQ(wendal.get("/wendal/v1/ping").status, 200);
  }
}

TEST_F(OptionsTest, ALostOutputReaderDoesNotEndTheService) {
  wendal.useOutputPipes();
  ASSERT_NO_FATAL_FAILURE(startWendal());
  wendal.closeOutputPipes();

  // Every answer is followed by an access-log line on standard output; a body that does not bind
  // adds an error record on standard error. Neither stream has a reader any more.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(wendal.get("/wendal/v1/ping").status, 200);
    EXPECT_EQ(wendal.postJson("/wendal/api/v1/config", "", bearer(sessionToken("key-1"))).status,
              400);
  }
  EXPECT_EQ(wendal.get("/wendal/v1/ping").status, 200);
  EXPECT_TRUE(wendal.running()) << "ended with status " << wendal.waitForExit().value_or(-1);
}

TEST_F(OptionsTest, StartRecordComesFirstAndCarriesTheApplication) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const auto records = wendal.errorRecords();
  ASSERT_FALSE(records.empty()) << wendal.standardError();
  // The first record is the one that carries `app` but no `module`, so its place in the output is
  // checked along with its members.
  const nlohmann::json& first = records.front();
  EXPECT_EQ(first.value("level", ""), "info");
  EXPECT_EQ(first.value("message", ""), "Tolvane Version: [1.0.4] starting.");
  EXPECT_EQ(first.value("app", ""), "tolvane");
  EXPECT_FALSE(first.contains("module"));
  EXPECT_TRUE(first["time"].is_number_integer());
}

TEST_F(OptionsTest, LevelAndFormatIgnoreLetterCase) {
  ASSERT_NO_FATAL_FAILURE(startWendal({"-level", "DEBUG", "-format", "JSON"}));
  // One reading of standard error, cut after its last complete line: the workers may still be
  // writing their start records.
  std::string error = wendal.standardError();
  // Drops a record that is only half written: "a\nb" becomes "a\n". With no newline at all, `npos
  // + 1` wraps to 0 and everything goes, which the check of `sawReading` then reports.
  error.erase(error.rfind('\n') + 1);
  const std::vector<std::string> lines = splitLines(error);
  std::vector<nlohmann::json> records;
  for (const std::string& line : lines) {
    // Parsing without exceptions gives a discarded value for bad text. That is not an object, so
    // the assertion can show the offending line.
    records.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_TRUE(records.back().is_object()) << "not a JSON record: " << line;
  }
  // Notes that the record was met at all; without it the checks inside the loop could be skipped
  // unseen.
  bool sawReading = false;
  for (const auto& record : records) {
    EXPECT_FALSE(record.contains("app")) << "no app at debug level: " << record.dump();
    if (record.value("message", "") == "Reading config from: [" + wendal.dir() + "/config.yaml].") {
      sawReading = true;
      EXPECT_EQ(record.value("level", ""), "debug");
      EXPECT_EQ(record.value("module", ""), "main");
      EXPECT_EQ(record.value("configFile", ""), wendal.dir() + "/config.yaml");
    }
  }
  EXPECT_TRUE(sawReading) << wendal.standardError();
}

TEST_F(OptionsTest, PrettyFormatWritesConsoleLines) {
  ASSERT_NO_FATAL_FAILURE(startWendal({"-format", "pretty"}));
  const auto lines = wendal.errorLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr("Tolvane Version: [1.0.4] starting."));
  EXPECT_THAT(lines.front(), HasSubstr("INFO"));
  // The line must not parse as JSON, which tells the console format from the record format.
  EXPECT_TRUE(nlohmann::json::parse(lines.front(), nullptr, false).is_discarded());
}

TEST_F(OptionsTest, SecretsNeverReachTheLogOrStandardOutput) {
  // Set before the start, because the program gets its settings when it is started. The values are
  // long and unusual so that a match in the output can only be the secret itself.
  config.secret = "very-secret-signing-key-5511";
  config.orvandPassword = "orvand-password-7788";
  config.plainPassword = "plain-password-9900";
  // Debug is the lowest level the program offers, so its more talkative records are searched too.
  ASSERT_NO_FATAL_FAILURE(startWendal({"-level", "debug"}));
  // One served request, so that the search covers output written while serving and not only at
  // start.
  wendal.get("/wendal/v1/ping");
  const std::string everything = wendal.standardOutput() + wendal.standardError();
  for (const std::string& secret : {config.secret, config.orvandPassword, config.plainPassword}) {
    EXPECT_THAT(everything, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace wendal_test
