// The JSON record codec on arbitrary text: every member kind it supports, nested records, its own
// reading rules, streams and re-indenting.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.h"
#include "core/json/test_records.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::decodeAndRewrite;
using fuzz::fail;

// Re-indenting keeps every value: what nlohmann reads from the input it reads from the output.
void checkIndent(std::string_view text) {
  // Indenting runs before the text is known to be JSON, so malformed input reaches it too and only
  // the comparison below is skipped.
  const std::string indented = json::indent(text, "  ", "> ");
  // The last argument turns exceptions off: text that does not parse gives a discarded value
  // instead of a throw.
  const auto before = nlohmann::json::parse(text, nullptr, false);
  if (before.is_discarded()) return;
  std::string unprefixed;
  // Undoes the line prefix so that the result can be parsed: after a line break, the two
  // characters of "> " are skipped. For example "{\n>   \"a\": 1\n> }" becomes "{\n  \"a\": 1\n}".
  // Valid JSON has no raw line break inside a string, so no string value is altered. At the last
  // character `at + 1` equals the size, which `compare` still accepts.
  for (std::size_t at = 0; at < indented.size(); ++at) {
    unprefixed += indented[at];
    if (indented[at] == '\n' && indented.compare(at + 1, 2, "> ") == 0) at += 2;
  }
  const auto after = nlohmann::json::parse(unprefixed, nullptr, false);
  // Compares parsed values, not text, so a change of whitespace does not count as a difference.
  if (after != before) fail("indenting changed the value", text, indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  // The count must stay equal to the number of cases. There is no default, so a selector without a
  // case would check nothing, and renumbering cases gives saved inputs another meaning.
  switch (fuzz::takeSelector(text, 18)) {
    case 0:
      checkIndent(text);
      break;
    case 1:
      decodeAndRewrite<nlohmann::json>(text);
      break;
    case 2:
      decodeAndRewrite<json::RawJson>(text);
      break;
    case 3:
      decodeAndRewrite<std::vector<std::int64_t>>(text);
      break;
    case 4:
      decodeAndRewrite<std::map<std::string, std::optional<double>>>(text);
      break;
    case 5:
      // A float keeps about seven significant digits, so a longer number is already rounded when
      // it is read.
      decodeAndRewrite<std::vector<float>>(text);
      break;
    case 6:
      decodeAndRewrite<std::map<std::string, std::vector<std::string>>>(text);
      break;
    case 7:
      decodeAndRewrite<codectest::Event>(text);
      break;
    case 8:
      decodeAndRewrite<codectest::UserLogin>(text);
      break;
    case 9:
      decodeAndRewrite<codectest::LockState>(text);
      break;
    case 10:
      decodeAndRewrite<codectest::Schedule>(text);
      break;
    case 11:
      decodeAndRewrite<codectest::Envelope>(text);
      break;
    case 12:
      decodeAndRewrite<codectest::LockTransactionResponse>(text);
      break;
    case 13:
      decodeAndRewrite<codectest::Frame>(text);
      break;
    case 14:
      decodeAndRewrite<std::vector<codectest::Device>>(text);
      break;
    case 15:
      decodeAndRewrite<std::vector<codectest::TolerantLock>>(text);
      break;
    case 16:
      // A narrower range than the signed 64-bit list of case 3: -1 and 4294967296 fit there but
      // not in this element type.
      decodeAndRewrite<std::vector<std::uint32_t>>(text);
      break;
    case 17:
      decodeAndRewrite<std::vector<std::optional<double>>>(text);
      break;
  }
  return 0;
}
