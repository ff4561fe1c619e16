/*
 * Checks how settings get from a file and from environment variables into a `Configuration`, and
 * what the defaults and the log make of them. Most file tests pass text through `readText`, which
 * stores it in a temporary file, runs the real reader on that and returns the record with the
 * error. The environment tests pass a lookup over a map instead, so the variables of the process
 * running the tests have no effect. File reading, overriding and defaulting are tested as separate
 * steps: a 0 or an empty text seen after reading is what `fillDefaults` later replaces. The
 * temporary files need a POSIX system with a writable /tmp.
 */
#include "gateway/configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/log/log.h"

namespace gateway {
namespace {

// Owns one file on disk for as long as the object lives. The destructor deletes the file, so it
// must be read before the object goes out of scope.
class TempFile {
 public:
  // A file whose name ends in `suffix` (".json", ".yaml" or none).
  explicit TempFile(const std::string& content, const std::string& suffix = "") {
    // `mkstemps` overwrites the six X characters in place, which is why the name is a local,
    // writable string. It also needs the length of what follows them: 5 for ".json", 0 without a
    // suffix.
    std::string name = "/tmp/gateway-config-XXXXXX" + suffix;
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    ::close(fd);
    path_ = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the whole content is in the file before the constructor returns.
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The outcome of one read. An unset `error` means success; the tests look at `config` only after
// checking that.
struct Loaded {
  Configuration config;
  std::optional<std::string> error;
};

Loaded readText(const std::string& content, const std::string& suffix = "") {
  TempFile file(content, suffix);
  Loaded loaded;
  loaded.error = readConfigurationFile(file.path(), loaded.config);
  return loaded;
}

// The lookup keeps its own copy of the map, so it stays valid after the argument is gone. A name
// missing from the map counts as unset, while an entry with an empty text is a variable that is
// set but empty; the override tests need both.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Covers an exact key, an all-lower-case and an all-upper-case one, the same for keys inside a
// list element, and an unknown key whose nested value must be skipped as a whole.
TEST(ConfigurationFile, ReadsJsonWithExactAndCaseInsensitiveKeys) {
  const Loaded loaded = readText(R"({
    "OrvanURL": "http://platform",
    "orvanusername": "user",
    "ORVANPASSWORD": "secret",
    "IOTPort": ":8080",
    "PollFreqMinute": 5,
    "SigfoxCallbackSecret": "cb",
    "Unknown": {"nested": [1, 2]},
    "DigitalInputs": [{"ID": 1, "Label": "Door", "Invert": true}, {"id": 2, "label": "Lid"}]
  })");
  // The message after `<<` is evaluated only when the assertion fails, so the empty optional is
  // not dereferenced on success.
  ASSERT_FALSE(loaded.error) << *loaded.error;
  EXPECT_EQ(loaded.config.OrvanURL, "http://platform");
  EXPECT_EQ(loaded.config.OrvanUsername, "user");
  EXPECT_EQ(loaded.config.OrvanPassword, "secret");
  EXPECT_EQ(loaded.config.IOTPort, ":8080");
  EXPECT_EQ(loaded.config.PollFreqMinute, 5);
  EXPECT_EQ(loaded.config.SigfoxCallbackSecret, "cb");
  ASSERT_EQ(loaded.config.DigitalInputs.size(), 2u);
  EXPECT_EQ(loaded.config.DigitalInputs[0].ID, 1);
  EXPECT_EQ(loaded.config.DigitalInputs[0].Label, "Door");
  EXPECT_EQ(loaded.config.DigitalInputs[0].Invert, std::optional<bool>(true));
  EXPECT_EQ(loaded.config.DigitalInputs[1].ID, 2);
  EXPECT_EQ(loaded.config.DigitalInputs[1].Label, "Lid");
  // An input without the key keeps an unset `Invert`, which is a state of its own and not the same
  // as false.
  EXPECT_FALSE(loaded.config.DigitalInputs[1].Invert.has_value());
}

// A text field takes a scalar as it is written, not as the value it stands for: 1.50 stays "1.50"
// and does not become "1.5". The null `~` leaves the text empty, and a negative poll period is
// kept as given.
TEST(ConfigurationFile, ReadsYamlScalarsIntoTextFields) {
  const Loaded loaded = readText(
      "orvanurl: http://yaml-platform\n"
      "IOTPort: 8080\n"
      "SigfoxVersion: true\n"
      "DeviceTypeID: 1.50\n"
      "SigfoxRoute: '/sigfox/error'\n"
      "SigfoxDataRoute: ~\n"
      "PollFreqMinute: -3\n"
      "DigitalInputs:\n"
      "  - ID: 8\n"
      "    Label: 7\n"
      "    Invert: false\n");
  ASSERT_FALSE(loaded.error) << *loaded.error;
  EXPECT_EQ(loaded.config.OrvanURL, "http://yaml-platform");
  EXPECT_EQ(loaded.config.IOTPort, "8080");
  EXPECT_EQ(loaded.config.SigfoxVersion, "true");
  EXPECT_EQ(loaded.config.DeviceTypeID, "1.50");
  EXPECT_EQ(loaded.config.SigfoxRoute, "/sigfox/error");
  EXPECT_EQ(loaded.config.SigfoxDataRoute, "");
  EXPECT_EQ(loaded.config.PollFreqMinute, -3);
  ASSERT_EQ(loaded.config.DigitalInputs.size(), 1u);
  EXPECT_EQ(loaded.config.DigitalInputs[0].ID, 8);
  EXPECT_EQ(loaded.config.DigitalInputs[0].Label, "7");
  EXPECT_EQ(loaded.config.DigitalInputs[0].Invert, std::optional<bool>(false));
}

// An empty file is a valid one without settings, not an error. The poll period stays 0 here
// because the reader applies no defaults.
TEST(ConfigurationFile, EmptyFileLeavesEverythingEmpty) {
  const Loaded loaded = readText("");
  ASSERT_FALSE(loaded.error);
  EXPECT_EQ(loaded.config.OrvanURL, "");
  EXPECT_EQ(loaded.config.PollFreqMinute, 0);
}

// The first three give the integer field a word, a fraction and a number above the 64-bit maximum
// of 9223372036854775807. Then come an object and a list for a text field, an object for the input
// list, wrong kinds inside a list element, a list as the whole document, and two texts that do not
// parse.
TEST(ConfigurationFile, RefusesValuesOfTheWrongKind) {
  const std::vector<std::string> broken = {
      R"({"PollFreqMinute": "five"})",
      R"({"PollFreqMinute": 1.5})",
      R"({"PollFreqMinute": 99999999999999999999})",
      R"({"OrvanURL": {"a": 1}})",
      R"({"OrvanURL": [1]})",
      R"({"DigitalInputs": {"ID": 1}})",
      R"({"DigitalInputs": [{"ID": "one"}]})",
      R"({"DigitalInputs": [{"Invert": "yes"}]})",
      "[1, 2]",
      "{ not yaml",
      "a: [1, 2",
  };
  for (const std::string& content : broken) {
    const Loaded loaded = readText(content);
    EXPECT_TRUE(loaded.error.has_value()) << content;
    // `EXPECT_TRUE` lets the test go on after a failure, so this check keeps the next line from
    // dereferencing an unset error.
    if (loaded.error) {
      EXPECT_FALSE(loaded.error->empty()) << content;
    }
  }
}

// A file that does not parse is reported in the syntax its name gives: a ".json" file as JSON,
// any other as YAML, with the place of the fault and never under the YAML library's name.
TEST(ConfigurationFile, SyntaxErrorNamesTheFilesOwnFormat) {
  struct Case {
    std::string suffix;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {".json",
       "{ \"OrvanURL\": ", "not valid JSON: line 1, column 14: unexpected end of JSON input"},
      {".json", "{\n  \"OrvanURL\": \"a\"\n  \"IOTPort\": 1\n}",
       "not valid JSON: line 3, column 3: invalid character '\"' after object key:value pair"},
      {".JSON", "a: [1, 2",
       "not valid JSON: line 1, column 1: invalid character 'a' looking for beginning of value"},
      {".yaml", "a: [1, 2", "not valid YAML: line 1, column 1: end of sequence flow not found"},
      {".yml", "a: b\n c: d\n", "not valid YAML: line 2, column 3: illegal map value"},
      {"", "{ not yaml", "not valid YAML: line 1, column 1: end of map flow not found"},
      // JSON that the YAML reader, which reads every settings file, refuses: a surrogate pair.
      {".json", R"({"OrvanURL": "\ud83d\ude00"})",
       "valid JSON, but not readable as YAML (JSON settings are read as YAML): line 1, column 21: "
       "invalid unicode: 55357"},
  };
  for (const Case& c : cases) {
    const Loaded loaded = readText(c.content, c.suffix);
    // A fatal check, as the next line dereferences the error. It ends the whole test, so later
    // cases do not run once one case yields no error.
    ASSERT_TRUE(loaded.error.has_value()) << c.suffix << " " << c.content;
    EXPECT_EQ(*loaded.error, c.error) << c.suffix << " " << c.content;
  }
}

// JSON is YAML: a ".json" file written in YAML is read as before, and a JSON file's numbers still
// fill text fields with their text.
TEST(ConfigurationFile, JsonNamedFilesAreStillReadAsYaml) {
  const Loaded yaml = readText("OrvanURL: http://platform\nIOTPort: 8080\n", ".json");
  ASSERT_FALSE(yaml.error) << *yaml.error;
  EXPECT_EQ(yaml.config.OrvanURL, "http://platform");
  EXPECT_EQ(yaml.config.IOTPort, "8080");
  const Loaded json = readText(R"({"IOTPort": 8080, "PollFreqMinute": 2})", ".json");
  ASSERT_FALSE(json.error) << *json.error;
  EXPECT_EQ(json.config.IOTPort, "8080");
  EXPECT_EQ(json.config.PollFreqMinute, 2);
}

TEST(ConfigurationFile, MissingFileNamesThePath) {
  Configuration config;
  const std::optional<std::string> error =
      readConfigurationFile("/nonexistent/orvan/config.json", config);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("/nonexistent/orvan/config.json"), std::string::npos);
  // A directory exists but has no content to read. It must give an error and not pass for an empty
  // file, which would be accepted.
  const std::optional<std::string> directory = readConfigurationFile("/tmp", config);
  ASSERT_TRUE(directory);
}

TEST(ConfigurationEnvironment, OverridesTopLevelFieldsByExactName) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string orvanUrl;
    std::int64_t pollFreqMinute;
  };
  const std::vector<Case> cases = {
      {{{"OrvanURL", "http://env"}}, "http://env", 1},
      {{{"orvanurl", "http://lower"}}, "http://file", 1},
      {{{"OrvanURL", ""}}, "http://file", 1},
      {{{"PollFreqMinute", "5"}}, "http://file", 5},
      {{{"PollFreqMinute", "+7"}}, "http://file", 7},
      {{{"PollFreqMinute", "-2"}}, "http://file", -2},
      {{{"PollFreqMinute", "five"}}, "http://file", 1},
      {{{"PollFreqMinute", " 5"}}, "http://file", 1},
      {{{"PollFreqMinute", "5m"}}, "http://file", 1},
      {{{"PollFreqMinute", "99999999999999999999"}}, "http://file", 1},
      {{{"PollFreqMinute", "0x10"}}, "http://file", 1},
  };
  for (const Case& c : cases) {
    Configuration config;
    config.OrvanURL = "http://file";
    config.PollFreqMinute = 1;
    applyEnvironmentOverrides(config, environment(c.variables));
    // Each case holds exactly one variable, so `begin()` is that variable; its name or value
    // identifies the case in a failure message.
    EXPECT_EQ(config.OrvanURL, c.orvanUrl) << c.variables.begin()->first;
    EXPECT_EQ(config.PollFreqMinute, c.pollFreqMinute) << c.variables.begin()->second;
  }
}

TEST(ConfigurationEnvironment, ReachesEveryTextFieldButNotTheInputList) {
  Configuration config;
  config.DigitalInputs = {DigitalInput{1, "Door", std::nullopt}};
  applyEnvironmentOverrides(config, environment({{"SigfoxCallbackSecret", "s"},
                                                 {"DigitalInput8", "x"},
                                                 {"FastnetAPIKey", "k"},
                                                 {"DigitalInputs", "[]"}}));
  EXPECT_EQ(config.SigfoxCallbackSecret, "s");
  EXPECT_EQ(config.DigitalInput8, "x");
  EXPECT_EQ(config.FastnetAPIKey, "k");
  // Had the variable "[]" been applied, the list would now be empty.
  ASSERT_EQ(config.DigitalInputs.size(), 1u);
}

TEST(ConfigurationLoad, FileFailureOverridesNothing) {
  Configuration config;
  const std::optional<std::string> error =
      loadConfiguration("/nonexistent/config.json", config, environment({{"OrvanURL", "x"}}));
  ASSERT_TRUE(error);
  // The environment offered "x" for this field, so an empty value shows that loading stopped
  // before the overrides.
  EXPECT_EQ(config.OrvanURL, "");
}

TEST(ConfigurationLoad, EmptyPathTakesTheEnvironmentAlone) {
  Configuration config;
  ASSERT_FALSE(loadConfiguration("", config, environment({{"OrvanURL", "http://env"}})));
  EXPECT_EQ(config.OrvanURL, "http://env");
}

// Only a period of exactly 0 is replaced; -1 stays, since a negative period has a meaning of its
// own. The error route and the listen address have no default and stay empty.
TEST(ConfigurationDefaults, FillsPollPeriodAndDataRouteOnly) {
  Configuration empty;
  fillDefaults(empty);
  EXPECT_EQ(empty.PollFreqMinute, 1);
  EXPECT_EQ(empty.SigfoxDataRoute, "/sigfox/data");
  EXPECT_EQ(empty.SigfoxRoute, "");
  EXPECT_EQ(empty.IOTPort, "");

  Configuration set;
  set.PollFreqMinute = -1;
  set.SigfoxDataRoute = "/data";
  fillDefaults(set);
  EXPECT_EQ(set.PollFreqMinute, -1);
  EXPECT_EQ(set.SigfoxDataRoute, "/data");
}

TEST(ConfigurationDefaults, LimitsOfZeroOrLessTakeTheirDefaults) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop run the same checks on each limit.
    std::int64_t Configuration::*field;
    std::int64_t fallback;
  };
  // The expected values are written as plain numbers and not taken from the constants, so changing
  // a default makes this test fail until it is changed here too. 1048576 is 1024 * 1024.
  const std::vector<Case> cases = {
      {"BodyLimit", &Configuration::BodyLimit, 1048576},
      {"HeaderTimeoutSeconds", &Configuration::HeaderTimeoutSeconds, 60},
      {"BodyTimeoutSeconds", &Configuration::BodyTimeoutSeconds, 60},
      {"SendTimeoutSeconds", &Configuration::SendTimeoutSeconds, 60},
      {"IdleTimeoutSeconds", &Configuration::IdleTimeoutSeconds, 180},
      {"StopTimeoutSeconds", &Configuration::StopTimeoutSeconds, 30},
      {"ExchangeTimeoutSeconds", &Configuration::ExchangeTimeoutSeconds, 60},
  };
  for (const Case& c : cases) {
    for (const std::int64_t given : {std::int64_t{0}, std::int64_t{-5}}) {
      Configuration config;
      config.*c.field = given;
      fillDefaults(config);
      EXPECT_EQ(config.*c.field, c.fallback) << c.name << " " << given;
    }
    Configuration config;
    // 7 is positive and differs from each default in the table, so finding it again proves that a
    // given limit is left alone.
    config.*c.field = 7;
    fillDefaults(config);
    EXPECT_EQ(config.*c.field, 7) << c.name;
  }
}

TEST(ConfigurationEnvironment, OverridesTheLimitsWithIntegersOnly) {
  Configuration config;
  config.ExchangeTimeoutSeconds = 5;
  applyEnvironmentOverrides(config, environment({{"BodyLimit", "1000"},
                                                 {"StopTimeoutSeconds", "+2"},
                                                 {"ExchangeTimeoutSeconds", "soon"}}));
  EXPECT_EQ(config.BodyLimit, 1000);
  EXPECT_EQ(config.StopTimeoutSeconds, 2);
  // "soon" is not an integer, so the earlier 5 stays; it is not reset to 0.
  EXPECT_EQ(config.ExchangeTimeoutSeconds, 5);
}

TEST(ConfigurationFile, ReadsTheLimitsAsNumbers) {
  const Loaded loaded = readText("BodyLimit: 1000\nidletimeoutseconds: 3\n");
  ASSERT_FALSE(loaded.error) << *loaded.error;
  EXPECT_EQ(loaded.config.BodyLimit, 1000);
  EXPECT_EQ(loaded.config.IdleTimeoutSeconds, 3);
}

TEST(SettingSeconds, IsTheDurationCappedAtAYear) {
  EXPECT_EQ(settingSeconds(60), std::chrono::seconds(60));
  // The largest 64-bit number of seconds would overflow when multiplied by 1000 for milliseconds.
  // The cap is 365 days, or 31536000 seconds.
  EXPECT_EQ(settingSeconds(std::numeric_limits<std::int64_t>::max()), std::chrono::hours(24 * 365));
  // A negative setting gives a zero duration, not a negative one.
  EXPECT_EQ(settingSeconds(-1), std::chrono::seconds(0));
}

// The sink and the logging set-up outlive a single test, so they are reset before and after the
// call.
TEST(ConfigurationLog, DigitalInputsInListOrderWithTheAbsenceMarker) {
  std::vector<std::string> lines;
  logging::resetForTesting();
  logging::configure(logging::Level::Info, logging::Form::Json, "orvan-vezo");
  logging::setSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  Configuration config;
  config.DigitalInputs = {DigitalInput{1, "Door", true}, DigitalInput{2, "Lid", std::nullopt}};
  logDigitalInputConfiguration(config);
  // The sink refers to the local `lines`, so it has to be removed before this test returns; a
  // later record would otherwise write to a destroyed vector.
  logging::setSinkForTesting(nullptr);
  logging::resetForTesting();
  // One heading record and then one for each of the two inputs. The second input has no `Invert`,
  // which is logged as `<nil>` and not as false.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("message":"Digital input configuration:")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("message":"DigitalInput1=Door [Invert true]")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("message":"DigitalInput2=Lid [Invert <nil>]")"), std::string::npos);
  EXPECT_EQ(lines[1].find("module"), std::string::npos);
}

}  // namespace
}  // namespace gateway
