// The duration texts of the configuration: parsing, the configured form (plain integers count
// nanoseconds) and the log form, which must read back to the very same duration.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/text/duration.h"
#include "fuzz/fuzz_support.h"

namespace {

// An independent reading of a duration text in wide arithmetic: nanoseconds as a long double and
// the number of terms, or nullopt when the text is not a duration at all.
struct Model {
  long double nanos = 0;
  int terms = 0;
};
std::optional<Model> model(std::string_view text) {
  Model result;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return result;
  if (text.empty()) return std::nullopt;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!text.empty()) {
    long double value = 0;
    std::size_t digits = 0;
    for (; !text.empty() && isDigit(text.front()); text.remove_prefix(1), ++digits) {
      value = value * 10 + (text.front() - '0');
    }
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      long double scale = 1;
      for (; !text.empty() && isDigit(text.front()); text.remove_prefix(1), ++digits) {
        scale /= 10;
        value += scale * (text.front() - '0');
      }
    }
    if (digits == 0) return std::nullopt;
    std::size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength])) {
      ++unitLength;
    }
    const std::string_view unit = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    long double unitNanos = 0;
    if (unit == "ns")
      unitNanos = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      unitNanos = 1e3L;
    else if (unit == "ms")
      unitNanos = 1e6L;
    else if (unit == "s")
      unitNanos = 1e9L;
    else if (unit == "m")
      unitNanos = 60e9L;
    else if (unit == "h")
      unitNanos = 3600e9L;
    else
      return std::nullopt;
    result.nanos += value * unitNanos;
    ++result.terms;
  }
  if (negative) result.nanos = -result.nanos;
  return result;
}

// An accepted text means what it says, up to a nanosecond per term lost to truncation.
void checkValue(std::string_view input, std::chrono::nanoseconds parsed) {
  const auto expected = model(input);
  if (!expected) fuzz::fail("an accepted duration that is not one", input);
  const long double difference = static_cast<long double>(parsed.count()) - expected->nanos;
  const long double tolerance = expected->terms + 1 + std::fabs(expected->nanos) * 1e-15L;
  if (std::fabs(difference) > tolerance) {
    fuzz::fail("a duration read as another value", input, text::formatDuration(parsed));
  }
}

void checkRoundTrip(std::chrono::nanoseconds duration, std::string_view source) {
  const std::string written = text::formatDuration(duration);
  const auto back = text::parseDuration(written);
  if (!back || *back != duration) {
    fuzz::fail("a written duration does not read back", written, source);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::textOf(data, size);
  std::string error;
  if (const auto parsed = text::parseDuration(input, &error)) {
    checkValue(input, *parsed);
    checkRoundTrip(*parsed, input);
  } else if (error.empty()) {
    fuzz::fail("a refused duration without an error text", input);
  }
  error.clear();
  if (const auto configured = text::durationFromConfig(input, &error)) {
    checkRoundTrip(*configured, input);
  } else if (error.empty()) {
    fuzz::fail("a refused configured duration without an error text", input);
  }
  if (size >= sizeof(std::int64_t)) {
    std::int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    checkRoundTrip(std::chrono::nanoseconds{count}, input);
  }
  return 0;
}
