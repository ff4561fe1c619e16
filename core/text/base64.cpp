#include "core/text/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace text {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Table entries other than a character's value (0 to 63): all have a bit of kNotSextet set.
constexpr std::uint8_t kNotSextet = 0xC0;
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kLineBreak = 0xFE;
constexpr std::uint8_t kPadding = 0xFD;

constexpr std::array<std::uint8_t, 256> reverseTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  table['\r'] = kLineBreak;
  table['\n'] = kLineBreak;
  table['='] = kPadding;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverseTable(kStandardAlphabet);
constexpr auto kUrlReverse = reverseTable(kUrlAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters. Unpadded output may need
  // fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes above 127 from sign-extending over the rest of the
    // group.
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += alphabet[group >> 6 & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the missing low bits stay zero. For "f" (0x66) the first two
  // sextets are 25 and 32, giving "Zg", then "==" if padded.
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += alphabet[group >> 18 & 0x3F];
  out += alphabet[group >> 12 & 0x3F];
  if (rest == 2) {
    out += alphabet[group >> 6 & 0x3F];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

// The most bytes `encoded` can decode to.
std::size_t decodedBound(std::string_view encoded) {
  return encoded.size() / 4 * 3 + 2;
}

constexpr std::size_t kRefused = static_cast<std::size_t>(-1);

// The three bytes of four characters' values, `group` holding them six bits each.
void putGroup(char* out, std::uint32_t group) {
  out[0] = static_cast<char>(group >> 16);
  out[1] = static_cast<char>(group >> 8 & 0xFF);
  out[2] = static_cast<char>(group & 0xFF);
}

// Decodes `encoded` into `out` (room for decodedBound bytes) and gives the count of bytes, or
// kRefused when a character is foreign, padding is followed by data or is not as `padded` wants,
// or a single character is left over. Line breaks (CR, LF) are skipped.
std::size_t decodeTo(std::string_view encoded, const std::array<std::uint8_t, 256>& reverse,
                     bool padded, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
  const std::size_t size = encoded.size();
  std::size_t i = 0;
  std::size_t o = 0;
  // Four characters a step while all are of the alphabet, as nearly all input is.
  for (; i + 4 <= size; i += 4) {
    const std::uint32_t a = reverse[in[i]];
    const std::uint32_t b = reverse[in[i + 1]];
    const std::uint32_t c = reverse[in[i + 2]];
    const std::uint32_t d = reverse[in[i + 3]];
    if (((a | b | c | d) & kNotSextet) != 0) break;
    putGroup(out + o, a << 18 | b << 12 | c << 6 | d);
    o += 3;
  }
  // The rest one character at a time: the last, short group, line breaks and padding.
  std::uint32_t group = 0;
  std::size_t filled = 0;
  std::size_t padding = 0;
  for (; i < size; ++i) {
    const std::uint8_t value = reverse[in[i]];
    if ((value & kNotSextet) == 0) {
      if (padding > 0) return kRefused;  // data after padding
      group = group << 6 | value;
      if (++filled == 4) {
        putGroup(out + o, group);
        o += 3;
        group = 0;
        filled = 0;
      }
    } else if (value == kLineBreak) {
      continue;
    } else if (value == kPadding && padded) {
      ++padding;
    } else {
      return kRefused;
    }
  }
  if (filled == 1) return kRefused;  // no byte count encodes to a single leftover character
  if (padded && padding != (filled == 0 ? 0 : 4 - filled)) return kRefused;
  // The unused low bits of the last character are dropped.
  if (filled == 2) {
    out[o++] = static_cast<char>(group >> 4);
  } else if (filled == 3) {
    out[o++] = static_cast<char>(group >> 10);
    out[o++] = static_cast<char>(group >> 2 & 0xFF);
  }
  return o;
}

std::optional<std::string> decode(std::string_view encoded,
                                  const std::array<std::uint8_t, 256>& reverse, bool padded) {
  // Written into a buffer of the largest size needed and cut to length once: appending byte by
  // byte costs more than the decoding itself.
  std::string out(decodedBound(encoded), '\0');
  const std::size_t length = decodeTo(encoded, reverse, padded, out.data());
  if (length == kRefused) return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, kStandardAlphabet, true);
}

std::optional<std::string> base64Decode(std::string_view encoded) {
  return decode(encoded, kStandardReverse, true);
}

std::string base64UrlEncode(std::string_view bytes) {
  return encode(bytes, kUrlAlphabet, false);
}

std::optional<std::string> base64UrlDecode(std::string_view encoded) {
  return decode(encoded, kUrlReverse, false);
}

std::optional<std::size_t> base64UrlDecodeInto(std::string_view encoded, std::span<char> out) {
  if (decodedBound(encoded) <= out.size()) {
    const std::size_t length = decodeTo(encoded, kUrlReverse, false, out.data());
    if (length == kRefused) return std::nullopt;
    return length;
  }
  // Line breaks may leave fewer bytes than the bound: decoded apart, then copied if they fit.
  const auto bytes = decode(encoded, kUrlReverse, false);
  if (!bytes || bytes->size() > out.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return bytes->size();
}

}  // namespace text
