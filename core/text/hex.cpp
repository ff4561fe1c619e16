#include "core/text/hex.h"

#include <array>

namespace text {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";

// The value of every byte as a hex digit, -1 for a byte that is not one: one look-up per digit.
constexpr std::array<std::int8_t, 256> kDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<std::int8_t>(10 + i);
    values['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return values;
}();

int digitValue(char c) {
  return kDigitValues[static_cast<unsigned char>(c)];
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += kLowerDigits[c >> 4];
    out += kLowerDigits[c & 0x0F];
  }
  return out;
}

std::size_t hexDecodePrefix(std::string_view digits, char* out) {
  const std::size_t pairs = digits.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const int high = digitValue(digits[2 * i]);
    const int low = digitValue(digits[2 * i + 1]);
    if ((high | low) < 0) return i;
    out[i] = static_cast<char>(high << 4 | low);
  }
  return pairs;
}

std::optional<std::string> hexDecode(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  // Written in place into a buffer of the final size: appending byte by byte costs more than the
  // decoding.
  std::string out(digits.size() / 2, '\0');
  if (hexDecodePrefix(digits, out.data()) != out.size()) return std::nullopt;
  return out;
}

std::string formatHexSigned(std::int64_t value) {
  // Unsigned negation gives the magnitude, also of the most negative value.
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) magnitude = ~magnitude + 1;
  std::string out;
  do {
    out.insert(out.begin(), kLowerDigits[magnitude & 0x0F]);
    magnitude >>= 4;
  } while (magnitude != 0);
  if (value < 0) out.insert(out.begin(), '-');
  return out;
}

}  // namespace text
