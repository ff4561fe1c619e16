#include "gateway/configuration.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/json/json_string.h"
#include "core/log/log.h"
#include "core/server/http_types.h"
#include "core/text/absent.h"
#include "core/text/file.h"

namespace gateway {
namespace {

// ---- YAML to JSON ----------------------------------------------------------------------------
//
// The file is read as YAML and rewritten as JSON text that the record codec then reads by the
// record's member table (key matching, kinds, errors). The rewrite is guided by the same table:
// a scalar meant for a text field becomes a JSON string of its text, so 8080 reads as "8080".

// Writes one YAML value as JSON into `out`.
using Converter = void (*)(const YAML::Node& node, std::string& out);

void writeGeneric(const YAML::Node& node, std::string& out);

// Plain comparisons keep the test independent of the locale and defined for negative char values,
// unlike std::isdigit.
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// A plain YAML 1.2 integer ("42", "-7", "+3", "0x1F", "0o17") as a JSON number; a decimal one
// too large for 64 bits keeps its digits, so the codec reports it as out of range.
std::optional<std::string> yamlInteger(std::string_view text) {
  // `digits` loses its sign and prefix step by step, while `text` stays whole for the later sign
  // check.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // "0x1F" becomes 31 and "0o17" becomes 15. A bare "0x" is too short for this branch and then
  // fails as a decimal at the 'x'. A signed prefix such as "+0x1F" is no integer in the core
  // schema, so it ends up as a string.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    if (text.front() == '+' || text.front() == '-') return std::nullopt;
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // This comes before the range check because from_chars consumes the matching digits even on
  // overflow: a long digit run followed by letters must be text, not a number out of range.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (base != 10) return std::nullopt;
    // JSON forbids leading zeros. A value that overflowed has a nonzero digit, so the search
    // cannot come back empty.
    const std::size_t first = digits.find_first_not_of('0');
    return (negative ? "-" : "") + std::string(digits.substr(first));
  }
  if (ec != std::errc()) return std::nullopt;
  // The magnitude is held unsigned, so "-9223372036854775808" still fits. "007" gives 7, and "-0"
  // gives 0.
  return (negative && value != 0 ? "-" : "") + std::to_string(value);
}

// A plain YAML 1.2 float ("1.5", ".5", "-2e3", "1.") as a JSON number.
std::optional<std::string> yamlFloat(std::string_view text) {
  // The number is rebuilt from its digits and never goes through a double, so no precision is
  // lost: ".5" gives "0.5", "1." gives "1.0" and "+01.50e2" gives "1.50e2".
  std::string sign;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-') sign = "-";
    text.remove_prefix(1);
  }
  std::size_t i = 0;
  std::string whole;
  std::string fraction;
  while (i < text.size() && isAsciiDigit(text[i])) whole += text[i++];
  bool dot = false;
  if (i < text.size() && text[i] == '.') {
    dot = true;
    ++i;
    while (i < text.size() && isAsciiDigit(text[i])) fraction += text[i++];
  }
  // Refuses a lone "." as well as ".inf" and ".nan", which have no JSON number form and so become
  // strings.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::string exponent;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    exponent = "e";
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent += text[i++];
    const std::size_t start = i;
    while (i < text.size() && isAsciiDigit(text[i])) exponent += text[i++];
    if (i == start) return std::nullopt;
  }
  // Digits with neither dot nor exponent belong to yamlInteger, and leftover characters, as in
  // "1.2.3", make the scalar text.
  if (i != text.size() || (!dot && exponent.empty())) return std::nullopt;
  const std::size_t nonZero = whole.find_first_not_of('0');
  whole = nonZero == std::string::npos ? "0" : whole.substr(nonZero);
  return sign + whole + (dot ? "." + (fraction.empty() ? std::string("0") : fraction) : "") +
         exponent;
}

// A plain scalar resolved by the YAML 1.2 core schema.
void writePlainScalar(const std::string& text, std::string& out) {
  // Just these spellings are booleans; "yes" and "on" fall through to strings. Integers are tried
  // before floats.
  if (text == "true" || text == "True" || text == "TRUE") {
    out += "true";
  } else if (text == "false" || text == "False" || text == "FALSE") {
    out += "false";
  } else if (std::optional<std::string> integer = yamlInteger(text)) {
    out += *integer;
  } else if (std::optional<std::string> number = yamlFloat(text)) {
    out += *number;
  } else {
    json::appendJsonString(out, text);
  }
}

// yaml-cpp tags a quoted scalar "!" and a plain one "?", so "42" in quotes stays a string while a
// plain 42 becomes a number.
bool isQuotedOrString(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

void writeGeneric(const YAML::Node& node, std::string& out) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      if (isQuotedOrString(node)) {
        json::appendJsonString(out, node.Scalar());
      } else {
        writePlainScalar(node.Scalar(), out);
      }
      return;
    case YAML::NodeType::Sequence: {
      out += '[';
      bool first = true;
      for (const YAML::Node& element : node) {
        if (!first) out += ',';
        first = false;
        writeGeneric(element, out);
      }
      out += ']';
      return;
    }
    case YAML::NodeType::Map: {
      out += '{';
      bool first = true;
      for (const auto& entry : node) {
        // JSON keys are strings, so an entry keyed by a list, map or null is dropped. The check
        // precedes the comma, which keeps the output well formed.
        if (!entry.first.IsScalar()) continue;
        if (!first) out += ',';
        first = false;
        json::appendJsonString(out, entry.first.Scalar());
        out += ':';
        writeGeneric(entry.second, out);
      }
      out += '}';
      return;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  out += "null";
}

// A text field takes any scalar as its text; a list or a map stays what it is and fails.
void writeText(const YAML::Node& node, std::string& out) {
  // Scalar() gives the text as written, so 1.50 keeps its last zero. A null is not a scalar here
  // and is written as JSON null.
  if (node.IsScalar()) {
    json::appendJsonString(out, node.Scalar());
  } else {
    writeGeneric(node, out);
  }
}

// Declared early because writeRecordList and writeRecord reach each other: a record may hold a
// list of records.
template <json::Record R>
void writeRecord(const YAML::Node& node, std::string& out);

template <json::Record R>
void writeRecordList(const YAML::Node& node, std::string& out) {
  // A value of another kind is passed on unchanged, so the codec refuses it instead of this code
  // guessing a list.
  if (!node.IsSequence()) {
    writeGeneric(node, out);
    return;
  }
  out += '[';
  bool first = true;
  for (const YAML::Node& element : node) {
    if (!first) out += ',';
    first = false;
    writeRecord<R>(element, out);
  }
  out += ']';
}

// Matches vectors of records alone; a vector of anything else would get writeGeneric.
template <class T>
struct IsRecordList : std::false_type {};
template <json::Record R>
struct IsRecordList<std::vector<R>> : std::true_type {};

// Selects the converter at compile time from the field's type. Numbers and optional booleans take
// the generic one, which keeps the scalar's own kind for the codec to check.
template <class T>
Converter converterFor() {
  if constexpr (std::is_same_v<T, std::string>) {
    return &writeText;
  } else if constexpr (IsRecordList<T>::value) {
    return &writeRecordList<typename T::value_type>;
  } else if constexpr (json::Record<T>) {
    return &writeRecord<T>;
  } else {
    return &writeGeneric;
  }
}

// The argument serves to deduce the member type T; its value is not used.
template <class R, class T>
Converter converterOf(const json::Member<R, T>&) {
  return converterFor<T>();
}

// The record's keys with the converter of each member's kind.
template <json::Record R>
const std::vector<std::pair<std::string_view, Converter>>& convertersOf() {
  // Built once per record type, on first use. The keys are stored as views, so their text must
  // outlive the temporary tuple, as string literals do.
  static const auto table = [] {
    std::vector<std::pair<std::string_view, Converter>> list;
    std::apply([&](const auto&... m) { (list.emplace_back(m.key, converterOf(m)), ...); },
               R::jsonMembers());
    return list;
  }();
  return table;
}

// The converter of the member `key` fills: exact name first, then without regard to case, as the
// codec matches keys.
template <json::Record R>
Converter converterForKey(std::string_view key) {
  const auto& table = convertersOf<R>();
  // The whole table is searched for an exact name before the looser pass, so a member differing
  // only in case cannot win by standing earlier.
  for (const auto& [name, converter] : table) {
    if (name == key) return converter;
  }
  for (const auto& [name, converter] : table) {
    if (server::equalsIgnoreCase(name, key)) return converter;
  }
  // An unknown key still needs valid JSON after it, so its value is written generically.
  return &writeGeneric;
}

template <json::Record R>
void writeRecord(const YAML::Node& node, std::string& out) {
  // A root or list element that is no map goes through as it is and is left to the codec to
  // refuse.
  if (!node.IsMap()) {
    writeGeneric(node, out);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    if (!first) out += ',';
    first = false;
    json::appendJsonString(out, key);
    out += ':';
    converterForKey<R>(key)(entry.second, out);
  }
  out += '}';
}

// ---- Syntax errors -----------------------------------------------------------------------------
//
// Every settings file is read as YAML, JSON included. Its name says which syntax it is written
// in, and a file that does not parse is reported in that syntax: a ".json" file by the JSON
// reader's verdict, any other by the YAML reader's, each with the line and column of the fault.

bool isJsonFile(std::string_view path) {
  constexpr std::string_view kSuffix = ".json";
  return path.size() >= kSuffix.size() &&
         server::equalsIgnoreCase(path.substr(path.size() - kSuffix.size()), kSuffix);
}

std::string lineAndColumn(std::size_t line, std::size_t column) {
  return fmt::format("line {}, column {}", line, column);
}

// "line L, column C: message" of the YAML reader's error, both counted from 1.
std::string yamlFault(const YAML::Exception& failure) {
  if (failure.mark.is_null()) return failure.msg;
  return lineAndColumn(static_cast<std::size_t>(failure.mark.line) + 1,
                       static_cast<std::size_t>(failure.mark.column) + 1) +
         ": " + failure.msg;
}

// Why `content`, named as JSON, failed the YAML reader: the JSON reader's syntax error at the
// byte it stopped on, or, for valid JSON that the YAML reader cannot take, the YAML error.
std::string jsonFault(std::string_view content, const std::string& yamlError) {
  json::RawJson value;
  const json::DecodeResult checked = json::decode(content, value);
  if (!checked.isSyntaxError()) {
    return "valid JSON, but not readable as YAML (JSON settings are read as YAML): " + yamlError;
  }
  // The offset counts the bytes read up to and including the faulty one.
  const std::size_t at = std::min(checked.error->offset, content.size());
  const std::size_t fault = at > 0 ? at - 1 : 0;
  const std::string_view before = content.substr(0, fault);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = lineStart == std::string_view::npos ? fault + 1 : fault - lineStart;
  return "not valid JSON: " + lineAndColumn(line, column) + ": " + checked.message();
}

// A base-10 integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // from_chars accepts '-' but not '+', so the plus is removed by hand, and "+-5" is refused
  // rather than read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "5m" stops at the 'm', and " 5" fails because blanks are not
  // skipped.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

template <class T>
void overrideField(T& field, const std::string& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    field = value;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Text that does not parse leaves the field's earlier value in place, without an error.
    if (const std::optional<std::int64_t> number = parseDecimal(value)) field = *number;
  }
  // Lists (DigitalInputs) are never overridden.
}

}  // namespace

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer from getenv.
  return std::string(value);
}

std::optional<std::string> readConfigurationFile(const std::string& path, Configuration& out) {
  std::string content;
  if (std::optional<std::string> error = text::readWholeFile(path, content)) return error;
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& failure) {
    const std::string fault = yamlFault(failure);
    return isJsonFile(path) ? jsonFault(content, fault) : "not valid YAML: " + fault;
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
  if (!root || root.IsNull()) return std::nullopt;  // an empty file sets nothing
  std::string jsonText;
  try {
    writeRecord<Configuration>(root, jsonText);
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
  const json::DecodeResult result = json::decode(jsonText, out);
  if (!result) return result.message();
  return std::nullopt;
}

void applyEnvironmentOverrides(Configuration& config, const EnvironmentLookup& lookup) {
  std::apply(
      [&](const auto&... members) {
        auto apply = [&](const auto& m) {
          // The lookup is called for each member in table order, DigitalInputs included, and must
          // hold a callable.
          const std::optional<std::string> value = lookup(std::string(m.key));
          if (value && !value->empty()) overrideField(config.*(m.field), *value);
        };
        (apply(members), ...);
      },
      Configuration::jsonMembers());
}

std::optional<std::string> loadConfiguration(const std::string& path, Configuration& out,
                                             const EnvironmentLookup& lookup) {
  if (!path.empty()) {
    if (std::optional<std::string> error = readConfigurationFile(path, out)) return error;
  }
  // Runs after the file so that the environment wins.
  applyEnvironmentOverrides(out, lookup);
  return std::nullopt;
}

void logDigitalInputConfiguration(const Configuration& config) {
  if (!logging::enabled(logging::Level::Info)) return;
  LOG_INFO().msg("Digital input configuration:");
  for (const DigitalInput& input : config.DigitalInputs) {
    const std::string invert =
        input.Invert ? (*input.Invert ? "true" : "false") : std::string(text::kAbsent);
    LOG_INFO().msg(fmt::format("DigitalInput{}={} [Invert {}]", input.ID, input.Label, invert));
  }
}

std::chrono::milliseconds settingSeconds(std::int64_t seconds) {
  constexpr std::int64_t kYear = 365LL * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kYear));
}

void fillDefaults(Configuration& config) {
  if (config.PollFreqMinute == 0) config.PollFreqMinute = 1;
  if (config.SigfoxDataRoute.empty()) config.SigfoxDataRoute = std::string(kDefaultSigfoxDataRoute);
  const auto orDefault = [](std::int64_t& setting, std::int64_t fallback) {
    if (setting <= 0) setting = fallback;
  };
  orDefault(config.BodyLimit, kDefaultBodyLimit);
  orDefault(config.HeaderTimeoutSeconds, kDefaultHeaderTimeoutSeconds);
  orDefault(config.BodyTimeoutSeconds, kDefaultBodyTimeoutSeconds);
  orDefault(config.SendTimeoutSeconds, kDefaultSendTimeoutSeconds);
  orDefault(config.IdleTimeoutSeconds, kDefaultIdleTimeoutSeconds);
  orDefault(config.StopTimeoutSeconds, kDefaultStopTimeoutSeconds);
  orDefault(config.ExchangeTimeoutSeconds, kDefaultExchangeTimeoutSeconds);
}

}  // namespace gateway
