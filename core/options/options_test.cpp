/*
 * Checks option declaration, usage text and command-line parsing through the public interface.
 * Most tests share one option set and one expected usage string, and feed token lists to the
 * parser through a small helper. Accepted lines are compared value by value, refused ones by their
 * whole message, so a change in wording or layout shows up here. The function that ends the
 * process is covered by death tests, plus one ordinary test for the path that returns.
 */
#include "core/options/options.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace options {
namespace {

// Declared out of name order on purpose of the usage check: version comes second here but last in
// the expected text, so a missing sort would fail. Help texts must match kKeyServiceUsage byte for
// byte.
OptionSet keyServiceOptions() {
  OptionSet set;
  set.text("config", "config.yaml", "Configuration file")
      .flag("version", "Displays the application version.")
      .text("level", "INFO", "Level debugging enabled accross the board. [debug,info,warn,error]")
      .text("format", "pretty", "Debug output format");
  return set;
}

const std::string kKeyServiceUsage =
    "Usage of ./vorl-wendal:\n"
    "  -config string\n"
    "    \tConfiguration file (default \"config.yaml\")\n"
    "  -format string\n"
    "    \tDebug output format (default \"pretty\")\n"
    "  -level string\n"
    "    \tLevel debugging enabled accross the board. [debug,info,warn,error] (default \"INFO\")\n"
    "  -version\n"
    "    \tDisplays the application version.\n";

// The temporary set is gone once this returns; the outcome holds its own strings and values.
ParseOutcome parseKeyService(const std::vector<std::string>& arguments) {
  return parse(keyServiceOptions(), "./vorl-wendal", arguments);
}

TEST(Options, UsageListsOptionsByNameWithDefaults) {
  EXPECT_EQ(keyServiceOptions().usage("./vorl-wendal"), kKeyServiceUsage);
}

TEST(Options, UsageOmitsEmptyDefaultsAndKeepsShortFlagsOnOneLine) {
  OptionSet set;
  // Covers three layout rules at once: a two-line help text carries its default after the last
  // line, with inner quotes escaped; an empty default is not shown; a one-letter flag stays on one
  // line. The empty program name also shortens the heading.
  set.text("proxy", "", "Proxy").flag("v", "Verbose").text("name", "a \"b\"", "Name\nsecond line");
  EXPECT_EQ(set.usage(""),
            "Usage:\n"
            "  -name string\n"
            "    \tName\n"
            "    \tsecond line (default \"a \\\"b\\\"\")\n"
            "  -proxy string\n"
            "    \tProxy\n"
            "  -v\tVerbose\n");
}

// One command line with the values expected from it; rest holds the tokens left after the options.
struct AcceptedCase {
  std::vector<std::string> arguments;
  std::string config;
  std::string level;
  std::string format;
  bool version;
  std::vector<std::string> rest;
};

TEST(Options, AcceptsCommandLines) {
  // Rows that leave an option out expect its declared default. With "-config -level" the second
  // token is a value, so level stays INFO. In the row of two double dashes the first is consumed
  // as the end mark and the second is kept as an argument.
  const AcceptedCase cases[] = {
      {{}, "config.yaml", "INFO", "pretty", false, {}},
      {{"-config", "a.yaml"}, "a.yaml", "INFO", "pretty", false, {}},
      {{"--config", "a.yaml"}, "a.yaml", "INFO", "pretty", false, {}},
      {{"-config=a.yaml"}, "a.yaml", "INFO", "pretty", false, {}},
      {{"--config=a.yaml"}, "a.yaml", "INFO", "pretty", false, {}},
      {{"-config=a=b"}, "a=b", "INFO", "pretty", false, {}},
      {{"-config="}, "", "INFO", "pretty", false, {}},
      {{"-config", ""}, "", "INFO", "pretty", false, {}},
      {{"-config", "-level"}, "-level", "INFO", "pretty", false, {}},
      {{"-level", "DEBUG", "--format", "JSON"}, "config.yaml", "DEBUG", "JSON", false, {}},
      {{"-config", "a", "-config", "b"}, "b", "INFO", "pretty", false, {}},
      {{"-version"}, "config.yaml", "INFO", "pretty", true, {}},
      {{"--version"}, "config.yaml", "INFO", "pretty", true, {}},
      {{"-version=true"}, "config.yaml", "INFO", "pretty", true, {}},
      {{"-version=1"}, "config.yaml", "INFO", "pretty", true, {}},
      {{"-version=T"}, "config.yaml", "INFO", "pretty", true, {}},
      {{"-version=TRUE"}, "config.yaml", "INFO", "pretty", true, {}},
      {{"-version=True"}, "config.yaml", "INFO", "pretty", true, {}},
      {{"-version=t"}, "config.yaml", "INFO", "pretty", true, {}},
      {{"-version=false"}, "config.yaml", "INFO", "pretty", false, {}},
      {{"--version=0"}, "config.yaml", "INFO", "pretty", false, {}},
      {{"-version=F"}, "config.yaml", "INFO", "pretty", false, {}},
      {{"-version", "-version=False"}, "config.yaml", "INFO", "pretty", false, {}},
      // A flag never takes the next argument: "false" is the first argument and ends the options.
      {{"-version", "false", "-level", "x"},
       "config.yaml",
       "INFO",
       "pretty",
       true,
       {"false", "-level", "x"}},
      {{"run", "-version"}, "config.yaml", "INFO", "pretty", false, {"run", "-version"}},
      {{"-", "-version"}, "config.yaml", "INFO", "pretty", false, {"-", "-version"}},
      {{"-level", "warn", "--", "-version"}, "config.yaml", "warn", "pretty", false, {"-version"}},
      {{"--", "--"}, "config.yaml", "INFO", "pretty", false, {"--"}},
  };
  for (const auto& c : cases) {
    const std::string line = ::testing::PrintToString(c.arguments);
    const ParseOutcome outcome = parseKeyService(c.arguments);
    // Must be an ASSERT, because the lines below dereference the optional. It also ends the test
    // at the first case that fails to parse.
    ASSERT_TRUE(outcome.values.has_value()) << line << "\n" << outcome.message;
    EXPECT_EQ(outcome.message, "") << line;
    EXPECT_EQ(outcome.values->text("config"), c.config) << line;
    EXPECT_EQ(outcome.values->text("level"), c.level) << line;
    EXPECT_EQ(outcome.values->text("format"), c.format) << line;
    EXPECT_EQ(outcome.values->flag("version"), c.version) << line;
    EXPECT_EQ(outcome.values->arguments(), c.rest) << line;
  }
}

TEST(Options, RefusesBadCommandLinesWithTheUsage) {
  // Errors about a name print it with one dash however it was typed, so "--conf" is reported as
  // -conf, while syntax errors repeat the token as given. The conf and Config rows pin down that
  // names match neither by prefix nor without regard to case.
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--conf", "a"}, "flag provided but not defined: -conf"},
      {{"-Config", "a"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-level", "debug", "--format"}, "flag needs an argument: -format"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---config", "a"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-config", "a", "-nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    const ParseOutcome outcome = parseKeyService(c.arguments);
    EXPECT_FALSE(outcome.values.has_value()) << c.error;
    EXPECT_EQ(outcome.message, c.error + "\n" + kKeyServiceUsage);
  }
}

TEST(Options, HelpPrintsTheUsageAlone) {
  // "-h=1" still asks for help because the value is cut off before the name is looked up. In the
  // last row help returns before "-x" is read; otherwise the message would begin with an error
  // line.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-config", "a", "-help", "-x"}}) {
    const ParseOutcome outcome = parseKeyService(arguments);
    EXPECT_FALSE(outcome.values.has_value()) << ::testing::PrintToString(arguments);
    EXPECT_EQ(outcome.message, kKeyServiceUsage) << ::testing::PrintToString(arguments);
  }
}

TEST(Options, DeclaredHelpOptionIsAnOrdinaryOption) {
  OptionSet set;
  // With the name declared, the lookup succeeds and the built-in help branch is not reached, so
  // parsing yields values.
  set.flag("help", "Shows help.");
  const ParseOutcome outcome = parse(set, "p", {"-help"});
  ASSERT_TRUE(outcome.values.has_value());
  EXPECT_TRUE(outcome.values->flag("help"));
}

TEST(Options, UndeclaredNamesThrow) {
  // An empty command line still parses, which leaves the undeclared name as the only cause of the
  // throws below.
  const ParseOutcome outcome = parseKeyService({});
  ASSERT_TRUE(outcome.values.has_value());
  EXPECT_THROW(outcome.values->text("proxy"), std::out_of_range);
  EXPECT_THROW(outcome.values->flag("nope"), std::out_of_range);
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The last
// argument is a pattern matched against standard error, which is why the dot in the program name
// is escaped.
TEST(OptionsDeathTest, ParseOrExitEndsWithStatusTwo) {
  const OptionSet set = keyServiceOptions();
  const char* const argv[] = {"./vorl-wendal", "-bogus"};
  EXPECT_EXIT(parseOrExit(set, 2, argv), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -bogus\nUsage of \\./vorl-wendal:");
  // A request for help ends with status 2 as well, not 0.
  const char* const help[] = {"./vorl-wendal", "--help"};
  EXPECT_EXIT(parseOrExit(set, 2, help), ::testing::ExitedWithCode(2), "Usage of");
}

TEST(Options, ParseOrExitReturnsTheValues) {
  const char* const argv[] = {"prog", "-level=debug", "--version"};
  // The count covers the program name, which is skipped as an option token. The set is a temporary
  // that dies after this statement, so the reads below also show that Values does not depend on
  // it.
  const Values values = parseOrExit(keyServiceOptions(), 3, argv);
  EXPECT_EQ(values.text("level"), "debug");
  EXPECT_TRUE(values.flag("version"));
}

}  // namespace
}  // namespace options
