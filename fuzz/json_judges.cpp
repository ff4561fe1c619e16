// Every judge of JSON validity on the same bytes, which must agree: the codec's quick pass, its
// state machine and the two together, as whole texts and as the first value of a stream; nlohmann's
// parser; and the token claims' quick reader, which must read what nlohmann reads.
//
// The codec and nlohmann differ in four places, which the comparison allows for: the codec takes
// bytes that are not UTF-8 and \u escapes of lone surrogates inside strings (they read as U+FFFD),
// refuses nesting deeper than json::kMaxDepth and takes numbers of any size, and nlohmann takes a
// NUL byte for the end of its input. nlohmann is therefore shown the input with every byte from
// 0x80 up as 'x', NUL as 0x01 and every surrogate escape as \u0041, which changes no verdict of
// the codec (checked here too), and its verdict does not count where the codec finds the nesting
// too deep or nlohmann finds a number out of range.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/codec.h"
#include "core/web/jwt.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::fail;

// nlohmann's verdict, and whether it refused a number it could not hold.
struct Verdict : nlohmann::json_sax<nlohmann::json> {
  bool numberOutOfRange = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    numberOutOfRange = error.id == 406;
    return false;
  }
};

// nlohmann on `text`, whole (strict) or its first value only.
std::optional<bool> nlohmannAccepts(std::string_view text, bool whole) {
  Verdict verdict;
  const bool accepted =
      nlohmann::json::sax_parse(text, &verdict, nlohmann::json::input_format_t::json, whole);
  if (!accepted && verdict.numberOutOfRange) return std::nullopt;
  return accepted;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The input as nlohmann is shown it (see above); the same length, so offsets carry over.
std::string forNlohmann(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
    if (c == '\0') c = '\x01';
  }
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    if (out[i + 1] == 'u' && i + 6 <= out.size() && isHex(out[i + 2]) && isHex(out[i + 3]) &&
        isHex(out[i + 4]) && isHex(out[i + 5])) {
      const int unit = std::stoi(out.substr(i + 2, 4), nullptr, 16);
      if (unit >= 0xD800 && unit < 0xE000) out.replace(i + 2, 4, "0041");
    }
    ++i;  // the escaped character
  }
  return out;
}

std::string describe(const std::optional<json::DecodeError>& error, std::size_t end) {
  if (!error) return "ok, value ends at " + std::to_string(end);
  return "kind " + std::to_string(static_cast<int>(error->kind)) + " at " +
         std::to_string(error->offset) + ": " + error->message;
}

// The codec's three judges on one mode; returns the state machine's verdict.
std::optional<json::DecodeError> codecVerdict(std::string_view text, bool stream,
                                              std::size_t& valueEnd) {
  std::size_t scanEnd = 0;
  const std::optional<json::DecodeError> scanned =
      json::detail::scanValidate(text, stream, scanEnd);
  std::size_t quickEnd = 0;
  const bool quick = json::detail::quickValidate(text, stream, quickEnd);
  if (quick != !scanned.has_value()) {
    fail(quick ? "the quick pass accepts what the state machine refuses"
               : "the quick pass refuses what the state machine accepts",
         text, describe(scanned, scanEnd));
  }
  if (quick && quickEnd != scanEnd) {
    fail("the quick pass ends the value elsewhere", std::to_string(quickEnd),
         std::to_string(scanEnd));
  }
  std::size_t end = 0;
  const std::optional<json::DecodeError> validated = json::detail::validate(text, stream, end);
  if (describe(validated, end) != describe(scanned, scanEnd)) {
    fail("validate() judges unlike the state machine", describe(validated, end),
         describe(scanned, scanEnd));
  }
  valueEnd = scanEnd;
  return scanned;
}

// One mode, whole text or stream, through every judge.
void checkMode(std::string_view text, const std::string& shown, bool stream) {
  std::size_t end = 0;
  const std::optional<json::DecodeError> verdict = codecVerdict(text, stream, end);
  std::size_t shownEnd = 0;
  const std::optional<json::DecodeError> shownVerdict = codecVerdict(shown, stream, shownEnd);
  if (shownVerdict.has_value() != verdict.has_value() || (!verdict && shownEnd != end)) {
    fail("the text shown to nlohmann is judged otherwise", describe(verdict, end),
         describe(shownVerdict, shownEnd));
  }
  if (verdict && verdict->message.find("exceeded max depth") != std::string::npos) return;
  const std::optional<bool> accepted = nlohmannAccepts(shown, !stream);
  if (!accepted) return;
  if (*accepted != !verdict) {
    fail(*accepted ? "nlohmann accepts what the codec refuses"
                   : "the codec accepts what nlohmann refuses",
         text, describe(verdict, end));
  }
  if (!stream || verdict) return;
  // The first value ends where the codec says: what comes before is one value, and taking a few
  // more bytes that are not all white space never is.
  const std::string_view prefix = std::string_view(shown).substr(0, end);
  if (nlohmannAccepts(prefix, true) == false)
    fail("the first value is not one value", text, prefix);
  bool blank = true;
  for (std::size_t more = end + 1; more <= shown.size() && more <= end + 32; ++more) {
    const char c = shown[more - 1];
    blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
    if (!blank && nlohmannAccepts(std::string_view(shown).substr(0, more), true) == true) {
      fail("the first value goes on past its end", text, std::to_string(end));
    }
  }
}

// The claims' quick reader reads only what nlohmann reads, and the same.
void checkPlainClaims(std::string_view text) {
  const std::optional<nlohmann::json> plain = web::detail::plainFlatObject(text);
  if (!plain) return;
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) fail("the quick claims reader reads what nlohmann refuses", text);
  if (parsed != *plain) {
    fail("the quick claims reader reads otherwise than nlohmann",
         parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), plain->dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::textOf(data, size);
  const std::string shown = forNlohmann(text);
  checkMode(text, shown, false);
  checkMode(text, shown, true);
  checkPlainClaims(text);
  return 0;
}
