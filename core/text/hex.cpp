#include "core/text/hex.h"

namespace text {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

std::optional<std::string> hexDecode(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  // Written in place into a buffer of the final size: appending byte by byte costs more than the
  // decoding.
  std::string out(digits.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digitValue(digits[2 * i]);
    const int low = digitValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<char>(high << 4 | low);
  }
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
