#include "core/text/duration.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace text {
namespace {

using Nanos = std::chrono::nanoseconds;

// Magnitude of the most negative duration; the largest value any step may reach.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

std::optional<std::uint64_t> unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

std::optional<Nanos> fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return std::nullopt;
}

}  // namespace

std::optional<Nanos> parseDuration(std::string_view text, std::string* error) {
  const std::string_view original = text;
  const auto invalid = [&] { return fail(error, "time: invalid duration " + quoted(original)); };

  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Nanos{0};
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text.front() == '.' || isDigit(text.front()))) return invalid();

    // Whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool hasWhole = i > 0;
    text.remove_prefix(i);

    // Fraction: digits beyond what 63 bits hold add nothing measurable and are skipped.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < text.size() && isDigit(text[i]); ++i) {
        if (saturated) continue;
        if (fraction > (kLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (next > kLimit) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = i > 0;
      text.remove_prefix(i);
    }
    if (!hasWhole && !hasFraction) return invalid();

    // Unit: everything up to the next number.
    for (i = 0; i < text.size() && text[i] != '.' && !isDigit(text[i]); ++i) {
    }
    if (i == 0) return fail(error, "time: missing unit in duration " + quoted(original));
    const std::string_view unitText = text.substr(0, i);
    text.remove_prefix(i);
    const auto unit = unitNanos(unitText);
    if (!unit) {
      return fail(error,
                  "time: unknown unit " + quoted(unitText) + " in duration " + quoted(original));
    }

    if (whole > kLimit / *unit) return invalid();
    std::uint64_t value = whole * *unit;
    if (fraction > 0) {
      // A double is exact enough here: fraction * unit / scale stays below one hour in nanoseconds.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(*unit) / scale));
      if (value > kLimit) return invalid();
    }
    // Compared before adding: two terms of 2^63 each would wrap the sum around to zero.
    if (value > kLimit - total) return invalid();
    total += value;
  }

  if (negative) {
    // -(2^63) is representable; every smaller magnitude negates without overflow.
    if (total == kLimit) return Nanos{std::numeric_limits<std::int64_t>::min()};
    return Nanos{-static_cast<std::int64_t>(total)};
  }
  if (total > kLimit - 1) return invalid();
  return Nanos{static_cast<std::int64_t>(total)};
}

std::optional<Nanos> durationFromConfig(std::string_view text, std::string* error) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const bool plainInteger =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!plainInteger) return parseDuration(text, error);

  // from_chars takes no leading "+".
  const std::string_view number = text.front() == '+' ? text.substr(1) : text;
  std::int64_t count = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
  if (ec != std::errc{} || end != number.data() + number.size()) {
    return fail(error, "duration " + quoted(text) + " does not fit 64 bits of nanoseconds");
  }
  return Nanos{count};
}

namespace {

// The text of a duration, written from the right end (digits come least significant first).
class Backwards {
 public:
  void put(char c) { text_[--start_] = c; }
  void put(std::string_view s) {
    for (auto c = s.rbegin(); c != s.rend(); ++c) put(*c);
  }
  // Writes the fraction of v / 10^precision, dropping trailing zeros and the point when the
  // fraction is zero; returns v / 10^precision.
  std::uint64_t putFraction(std::uint64_t v, int precision) {
    bool print = false;
    for (int i = 0; i < precision; ++i) {
      const auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) put(digit);
      v /= 10;
    }
    if (print) put('.');
    return v;
  }
  void putInt(std::uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string_view text() const { return {text_ + start_, sizeof text_ - start_}; }

 private:
  // The longest is "-2562047h47m16.854775808s".
  char text_[32];
  std::size_t start_ = sizeof text_;
};

}  // namespace

void appendDuration(std::string& out, Nanos duration) {
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  // Two's complement negation in unsigned arithmetic covers the most negative value too.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;

  Backwards text;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u == 0) {
      out.append("0s");
      return;
    }
    int precision = 0;
    if (u < 1'000) {
      text.put("ns");
    } else if (u < 1'000'000) {
      text.put("\xC2\xB5s");
      precision = 3;
    } else {
      text.put("ms");
      precision = 6;
    }
    text.putInt(text.putFraction(u, precision));
  } else {
    text.put('s');
    u = text.putFraction(u, 9);
    text.putInt(u % 60);
    u /= 60;
    if (u > 0) {
      text.put('m');
      text.putInt(u % 60);
      u /= 60;
      if (u > 0) {
        text.put('h');
        text.putInt(u);
      }
    }
  }
  if (negative) text.put('-');
  out.append(text.text());
}

std::string formatDuration(Nanos duration) {
  std::string out;
  appendDuration(out, duration);
  return out;
}

}  // namespace text
