// Number texts: reading JSON numbers into fixed widths, and writing floats as the shortest decimal
// that reads back to the same value (JSON form and %v form).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "core/json/codec.h"

namespace json::detail {

namespace {

bool isIntegerLiteral(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  if (i == literal.size()) return false;
  for (; i < literal.size(); ++i) {
    if (literal[i] < '0' || literal[i] > '9') return false;
  }
  return true;
}

// True when the magnitude of the (well-formed) number literal is below 1, used to tell an
// underflow, which reads as zero, from an overflow, which does not fit.
bool magnitudeBelowOne(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  long long position = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  long long integerDigits = 0;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    if (!found && literal[i] != '0') {
      found = true;
      integerDigits = 0;
    }
    if (found) ++integerDigits;
  }
  if (found) position = integerDigits - 1;
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    long long fraction = 0;
    for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      ++fraction;
      if (!found && literal[i] != '0') {
        found = true;
        position = -fraction;
      }
    }
  }
  if (!found) return true;  // zero
  long long exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-'))
      negative = literal[i++] == '-';
    for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent < 0;
}

template <class F>
bool parseFloating(std::string_view literal, F& out) {
  F value{};
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc{} && ptr == literal.data() + literal.size()) {
    out = value;
    return true;
  }
  if (ec == std::errc::result_out_of_range && magnitudeBelowOne(literal)) {
    out =
        literal.starts_with('-') ? -F{0} : F{0};  // too small to hold: zero, as IEEE rounding gives
    return true;
  }
  return false;
}

// The shortest round-trip digits of a finite value: digits without dot, decimal point position
// (value = 0.DIGITS * 10^point), sign.
struct Digits {
  std::string digits;
  int point = 0;
  bool negative = false;
};

template <class F>
Digits shortestDigits(F value) {
  Digits d;
  d.negative = std::signbit(value);
  if (value == 0) {
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  d.point = exponent + 1;
  return d;
}

void appendFixed(std::string& out, const Digits& d) {
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
}

// d.ddde+XX with at least `minExponentDigits` exponent digits.
void appendExponent(std::string& out, const Digits& d, int minExponentDigits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  int exponent = d.point - 1;
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  if (exponent < 0) exponent = -exponent;
  std::string digits = std::to_string(exponent);
  if (static_cast<int>(digits.size()) < minExponentDigits) {
    out.append(static_cast<std::size_t>(minExponentDigits) - digits.size(), '0');
  }
  out += digits;
}

template <class F>
bool appendJsonFloat(std::string& out, F value, std::string& error) {
  if (!std::isfinite(value)) {
    error = std::string("json: unsupported value: ") +
            (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
    return false;
  }
  const F magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21))) {
    appendExponent(out, shortestDigits(value), 1);
    return true;
  }
  // Below 2^(digits-1) the spacing of the values is under 1, so the fewest digits that read back
  // in fixed notation are what shortestDigits gives: write them straight into the text. Above,
  // the standard library writes a whole number's exact digits where the shortest form pads zeros.
  constexpr F kExactBelow =
      static_cast<F>(std::uint64_t{1} << (std::numeric_limits<F>::digits - 1));
  if (magnitude >= kExactBelow) {
    appendFixed(out, shortestDigits(value));
    return true;
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, result.ptr);
  return true;
}

// The %v form: shortest digits, exponent form when the exponent is below -4 or at least 6.
template <class F>
void appendGoFloatV(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  const Digits d = shortestDigits(value);
  const int exponent = d.point - 1;
  if (value != 0 && (exponent < -4 || exponent >= 6)) {
    appendExponent(out, d, 2);
  } else {
    appendFixed(out, d);
  }
}

}  // namespace

bool parseSigned(std::string_view literal, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (!isIntegerLiteral(literal)) return false;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc{} || ptr != literal.data() + literal.size()) return false;
  if (value < min || value > max) return false;
  out = value;
  return true;
}

bool parseUnsigned(std::string_view literal, std::uint64_t max, std::uint64_t& out) {
  if (!isIntegerLiteral(literal) || literal.starts_with('-')) return false;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc{} || ptr != literal.data() + literal.size()) return false;
  if (value > max) return false;
  out = value;
  return true;
}

bool parseFloat32(std::string_view literal, float& out) {
  return parseFloating(literal, out);
}

bool parseFloat64(std::string_view literal, double& out) {
  return parseFloating(literal, out);
}

bool appendFloat32(std::string& out, float value, std::string& error) {
  return appendJsonFloat(out, value, error);
}

bool appendFloat64(std::string& out, double value, std::string& error) {
  return appendJsonFloat(out, value, error);
}

void appendFloat32V(std::string& out, float value) {
  appendGoFloatV(out, value);
}

void appendFloat64V(std::string& out, double value) {
  appendGoFloatV(out, value);
}

void appendSigned(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendUnsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace json::detail
