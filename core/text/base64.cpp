/*
 * Encodes and decodes Base64 in a standard padded and a URL-safe unpadded form. The four public
 * functions only choose an alphabet or its reverse table and a padding flag; encode and decode do
 * the work for both forms. Decoding runs in two passes: the first validates characters and gathers
 * 6-bit values, the second packs them into bytes.
 */
#include "core/text/base64.h"

#include <array>
#include <cstdint>

namespace text {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

// Inverts an alphabet at compile time, giving one slot per byte value so that a lookup needs no
// bounds check. Real values end at 63, so 0xFF cannot collide with one.
constexpr std::array<std::uint8_t, 256> reverseTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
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

// Collects the alphabet values of `encoded` (line breaks skipped) and counts trailing padding;
// nullopt when a character is foreign or padding is followed by data.
std::optional<std::string> decode(std::string_view encoded,
                                  const std::array<std::uint8_t, 256>& reverse, bool padded) {
  // The values are written into a buffer of the largest size needed and cut to length once:
  // appending byte by byte costs more than the decoding itself.
  std::string sextets(encoded.size(), '\0');
  std::size_t count = 0;
  std::size_t padding = 0;
  for (const char c : encoded) {
    if (c == '\r' || c == '\n') continue;
    // Padding is only counted here; whether the count is right depends on the number of data
    // characters, known after the loop.
    if (c == '=') {
      if (!padded) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    const std::uint8_t value = reverse[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::nullopt;
    sextets[count++] = static_cast<char>(value);
  }
  const std::size_t rest = count % 4;
  if (rest == 1) return std::nullopt;  // no byte count encodes to a single leftover character
  if (padded) {
    // Two leftover characters need two "=", three need one, and a full group none, so "Zm9v=" and
    // "====" are refused.
    const std::size_t expected = rest == 0 ? 0 : 4 - rest;
    if (padding != expected) return std::nullopt;
  }

  // Each full group gives three bytes, and a rest of 2 or 3 characters gives one or two more: the
  // 6 characters of "Zm9vYg" make 3 + 1 = 4 bytes.
  std::string out(count / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(sextets.data());
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 4 <= count; i += 4) {
    const std::uint32_t group =
        static_cast<std::uint32_t>(in[i]) << 18 | static_cast<std::uint32_t>(in[i + 1]) << 12 |
        static_cast<std::uint32_t>(in[i + 2]) << 6 | static_cast<std::uint32_t>(in[i + 3]);
    out[o++] = static_cast<char>(group >> 16 & 0xFF);
    out[o++] = static_cast<char>(group >> 8 & 0xFF);
    out[o++] = static_cast<char>(group & 0xFF);
  }
  // i now points at the first leftover value. A third one exists only when rest is 3, so in[i + 2]
  // is read only then.
  if (rest >= 2) {
    std::uint32_t group =
        static_cast<std::uint32_t>(in[i]) << 18 | static_cast<std::uint32_t>(in[i + 1]) << 12;
    if (rest == 3) group |= static_cast<std::uint32_t>(in[i + 2]) << 6;
    out[o++] = static_cast<char>(group >> 16 & 0xFF);
    if (rest == 3) out[o++] = static_cast<char>(group >> 8 & 0xFF);
  }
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

}  // namespace text
