#include "core/text/six_decimals.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace text {

namespace {

// Below this magnitude the value times one million fits 64 bits with room to spare.
constexpr float kIntegerLimit = 1e9f;

}  // namespace

void appendSixDecimals(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::fabs(value) >= kIntegerLimit) {
    fmt::format_to(std::back_inserter(out), "{:.6f}", value);
    return;
  }
  // value = mantissa * 2^exponent exactly; value * 10^6 is rounded half to even, as the exact
  // decimal expansion is.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  const std::uint32_t biased = (bits >> 23) & 0xFF;
  std::uint64_t mantissa = bits & 0x7FFFFF;
  int exponent = -149;
  if (biased != 0) {
    mantissa |= 0x800000;
    exponent = static_cast<int>(biased) - 150;
  }
  const std::uint64_t scaled = mantissa * 1000000;  // below 2^44
  std::uint64_t millionths = 0;
  if (exponent >= 0) {
    millionths = scaled << exponent;  // the limit keeps exponent small
  } else if (exponent > -64) {
    const int shift = -exponent;
    millionths = scaled >> shift;
    const std::uint64_t rest = scaled - (millionths << shift);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (millionths & 1) != 0)) ++millionths;
  }
  // An exponent of -64 or less leaves less than half a millionth: 0.

  if (negative) out += '-';
  fmt::format_int whole(millionths / 1000000);
  out.append(whole.data(), whole.size());
  char fraction[7] = {'.', '0', '0', '0', '0', '0', '0'};
  std::uint64_t digits = millionths % 1000000;
  for (int i = 6; i > 0; --i) {
    fraction[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  out.append(fraction, sizeof fraction);
}

std::string sixDecimals(float value) {
  std::string out;
  appendSixDecimals(out, value);
  return out;
}

}  // namespace text
