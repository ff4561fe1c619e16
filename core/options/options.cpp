#include "core/options/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace options {

OptionSet& OptionSet::text(std::string name, std::string defaultValue, std::string help) {
  declared_.push_back({std::move(name), Kind::Text, std::move(defaultValue), std::move(help)});
  return *this;
}

OptionSet& OptionSet::flag(std::string name, std::string help) {
  declared_.push_back({std::move(name), Kind::Flag, "", std::move(help)});
  return *this;
}

// The pointer refers into declared_, so a later text() or flag() call may reallocate the vector
// and leave it dangling.
const Option* OptionSet::find(std::string_view name) const {
  const auto it = std::find_if(declared_.begin(), declared_.end(),
                               [&](const Option& option) { return option.name == name; });
  return it == declared_.end() ? nullptr : &*it;
}

namespace {

// Double quotes with backslash escapes, so that a default with blanks or quotes reads
// unambiguously.
std::string quote(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    // Plain char may be signed, and bytes from 0x80 up would then compare below 0x20 and be
    // escaped. As unsigned they pass through, which keeps UTF-8 text intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Two hex digits with a leading zero, so byte 0x01 becomes \x01.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string indentContinuationLines(std::string_view help) {
  std::string out;
  for (const char c : help) {
    out += c;
    // Same indent as usage() puts before the first help line, so that further lines align with it.
    if (c == '\n') out += "    \t";
  }
  return out;
}

// Only these exact spellings count; "yes", "tRUE" and the empty string give nullopt, which parse
// reports as an error.
std::optional<bool> parseBool(std::string_view text) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string OptionSet::usage(std::string_view program) const {
  std::vector<const Option*> sorted;
  // Sorts pointers, so declared_ itself keeps its declaration order.
  for (const Option& option : declared_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = program.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", program);
  for (const Option* option : sorted) {
    // Two blanks, a dash and a one-letter name make 4 characters, the limit tested below. A
    // one-letter text option is already 11 long with " string" added, so its help moves to the
    // next line.
    std::string line = "  -" + option->name;
    if (option->kind == Kind::Text) line += " string";
    // A one-letter flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += indentContinuationLines(option->help);
    if (option->kind == Kind::Text && !option->defaultValue.empty()) {
      line += " (default " + quote(option->defaultValue) + ")";
    }
    out += line + "\n";
  }
  return out;
}

Values::Values(Map values, std::vector<std::string> arguments)
    : values_(std::move(values)), arguments_(std::move(arguments)) {}

const std::variant<std::string, bool>& Values::at(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) throw std::out_of_range(fmt::format("no option {}", name));
  return it->second;
}

const std::string& Values::text(std::string_view name) const {
  return std::get<std::string>(at(name));
}

bool Values::flag(std::string_view name) const {
  return std::get<bool>(at(name));
}

ParseOutcome parse(const OptionSet& set, std::string_view program,
                   const std::vector<std::string>& arguments) {
  const auto failure = [&](const std::string& error) {
    return ParseOutcome{std::nullopt, error + "\n" + set.usage(program)};
  };

  // Every declared option at its default; a value given replaces it, so the last one counts.
  Values::Map values;
  for (const Option& option : set.all()) {
    if (option.kind == Kind::Flag) {
      values.emplace(option.name, false);
    } else {
      values.emplace(option.name, option.defaultValue);
    }
  }

  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) {  // "--" ends the options
        ++next;
        break;
      }
    }
    std::string name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + argument);
    }
    ++next;

    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }

    const Option* option = set.find(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") return ParseOutcome{std::nullopt, set.usage(program)};
      return failure("flag provided but not defined: -" + name);
    }
    if (option->kind == Kind::Flag) {
      const std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on) {
        return failure(
            fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
      }
      values[name] = *on;
      continue;
    }
    if (!value) {
      if (next == arguments.size()) return failure("flag needs an argument: -" + name);
      value = arguments[next++];
    }
    values[name] = std::move(*value);
  }
  return ParseOutcome{
      Values(std::move(values), std::vector<std::string>(
                                    arguments.begin() + static_cast<long>(next), arguments.end())),
      ""};
}

Values parseOrExit(const OptionSet& set, int argc, const char* const* argv) {
  // A string_view must not be built from a null pointer. An empty program name makes the usage
  // start with a bare "Usage:".
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  ParseOutcome outcome = parse(set, program, arguments);
  if (outcome.values) return std::move(*outcome.values);
  std::fwrite(outcome.message.data(), 1, outcome.message.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace options
