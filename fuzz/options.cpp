// The command-line parser with the option sets of both programs, arguments split at NUL bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/options/options.h"
#include "fuzz/fuzz_support.h"

namespace {

// The set is built on the first call and then shared by all inputs. The returned reference stays
// valid because the static lives as long as the process.
const options::OptionSet& keyServiceOptions() {
  static const options::OptionSet set = [] {
    options::OptionSet declared;
    declared.text("config", "config.yaml", "Configuration file")
        .flag("version", "Displays the application version.")
        .text("level", "INFO", "Level debugging enabled accross the board. [debug,info,warn,error]")
        .text("format", "pretty", "Debug output format");
    return declared;
  }();
  return set;
}

// Reuses the names "config" and "level" but with another default path for "config", has no
// "format", and adds a flag whose name is a single letter.
const options::OptionSet& gatewayOptions() {
  static const options::OptionSet set = [] {
    options::OptionSet declared;
    declared.flag("version", "Show application version and bail out.")
        .text("config", "/etc/orvan-iot/config.json", "Set config file location")
        .text("level", "INFO", "Level debugging enabled accross the board. [debug,info,warn,error]")
        .flag("v", "one letter");
    return declared;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::textOf(data, size);
  // The selector has to be taken before the splitting loop, which uses up the rest of `input` as
  // arguments.
  const options::OptionSet& set =
      fuzz::takeSelector(input, 2) == 0 ? keyServiceOptions() : gatewayOptions();
  std::vector<std::string> arguments;
  // "a\0b" gives "a" and "b", "\0a" gives an empty argument and "a", and "a\0" gives just "a"
  // because nothing is left after the NUL. Empty input gives no arguments.
  while (!input.empty()) {
    const auto end = input.find('\0');
    arguments.emplace_back(input.substr(0, end));
    // Without this exit `end + 1` would wrap round to 0, nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  const options::ParseOutcome outcome = options::parse(set, "program", arguments);
  // An error or a request for help comes with the text to print.
  if (!outcome.values && outcome.message.empty()) fuzz::fail("no values and no message");
  // After a successful parse each declared option is read with the accessor of its kind, including
  // those the arguments did not mention. The values are dropped, since only the reading is being
  // exercised.
  if (outcome.values) {
    for (const options::Option& option : set.all()) {
      if (option.kind == options::Kind::Flag) {
        (void)outcome.values->flag(option.name);
      } else {
        (void)outcome.values->text(option.name);
      }
    }
  }
  return 0;
}
