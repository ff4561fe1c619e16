#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/codec.h"

namespace fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run as a finding: libFuzzer saves the input that led here.
[[noreturn]] inline void fail(std::string_view what, std::string_view first = {},
                              std::string_view second = {}) {
  std::fprintf(stderr, "FUZZ FINDING: %.*s\n  first:  %.*s\n  second: %.*s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(first.size()),
               first.data(), static_cast<int>(second.size()), second.data());
  std::abort();
}

// Splits off the first byte as a selector among `choices` (0 when the input is empty).
inline std::size_t takeSelector(std::string_view& input, std::size_t choices) {
  if (input.empty()) return 0;
  const auto selector = static_cast<unsigned char>(input.front()) % choices;
  input.remove_prefix(1);
  return selector;
}

// Whether two JSON texts hold the same value; numbers compare by value, so that -0 and 0, which
// an any-value member reads back as an integer, count as the same.
inline bool sameValue(std::string_view a, std::string_view b) {
  const auto first = nlohmann::json::parse(a, nullptr, false);
  const auto second = nlohmann::json::parse(b, nullptr, false);
  return !first.is_discarded() && !second.is_discarded() && first == second;
}

// Reads `text` into a T both ways the programs do (whole text, first value of a stream), then
// holds the codec to its promises: whatever was read can be written, printed, and what was written
// reads back to a record that writes the very same text.
template <class T>
void decodeAndRewrite(std::string_view text) {
  T streamed{};
  (void)json::decodeStream(text, streamed);
  (void)json::printV(streamed);

  T value{};
  const json::DecodeResult decoded = json::decode(text, value);
  (void)decoded.message();
  (void)json::printV(value);
  const json::EncodeResult first = json::encode(value);
  if (!first.ok()) {
    // Only non-finite floats and RawJson that is not JSON fail, and the reader makes neither.
    fail("a decoded value could not be written", *first.error, text);
  }
  T again{};
  const json::DecodeResult reread = json::decode(first.text, again);
  if (!reread.ok()) fail("written JSON did not read back", first.text, reread.message());
  const json::EncodeResult second = json::encode(again);
  if (!second.ok()) fail("a reread value could not be written", first.text, *second.error);
  if (second.text != first.text && !sameValue(first.text, second.text)) {
    fail("written JSON changed when read and written again", first.text, second.text);
  }
}

}  // namespace fuzz
