#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace options {

enum class Kind { Text, Flag };

// One declared option. A flag is off unless given; a text option holds its default unless given.
struct Option {
  std::string name;
  Kind kind = Kind::Text;
  std::string defaultValue;
  std::string help;
};

// The options a program accepts, declared once with their defaults and help texts.
class OptionSet {
 public:
  OptionSet& text(std::string name, std::string defaultValue, std::string help);
  OptionSet& flag(std::string name, std::string help);

  // The option called `name`, or null when none is declared.
  const Option* find(std::string_view name) const;
  const std::vector<Option>& all() const { return declared_; }

  // "Usage of <program>:" and every option in name order, each with its help text and, when it
  // is not empty, its default.
  std::string usage(std::string_view program) const;

 private:
  std::vector<Option> declared_;
};

// The values of one parsed command line.
class Values {
 public:
  // Every declared option by name: a text option's text, a flag's state.
  using Map = std::map<std::string, std::variant<std::string, bool>, std::less<>>;

  Values(Map values, std::vector<std::string> arguments);

  // The value of a declared text option (its default when it was not given); throws
  // std::out_of_range for an undeclared name and std::bad_variant_access for a flag.
  const std::string& text(std::string_view name) const;
  // Whether a declared flag is on; throws std::out_of_range for an undeclared name and
  // std::bad_variant_access for a text option.
  bool flag(std::string_view name) const;
  // The arguments after the options, which the programs ignore.
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  const std::variant<std::string, bool>& at(std::string_view name) const;

  Map values_;
  std::vector<std::string> arguments_;
};

// The result of parsing: the values, or the text to print on standard error (an error line,
// unless help was asked for, followed by the usage).
struct ParseOutcome {
  std::optional<Values> values;
  std::string message;
};

// Parses `arguments` (without the program name). Each option is "-name" or "--name"; a text
// option takes its value after "=" or as the next argument; a flag takes no value but accepts
// "=true", "=false", "=1", "=0" and the other spellings strconv-style booleans allow. Parsing
// stops at the first argument that is not an option ("-" included) or after "--". "-h",
// "-help" and their double-dash forms ask for help. When an option is given twice the last wins.
ParseOutcome parse(const OptionSet& set, std::string_view program,
                   const std::vector<std::string>& arguments);

// Parses the process's command line; on an error or a request for help prints the message on
// standard error and ends the process with status 2.
Values parseOrExit(const OptionSet& set, int argc, const char* const* argv);

}  // namespace options
