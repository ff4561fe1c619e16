#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/digital_input.h"
#include "gateway/frames.h"

// Decoding of a device message's payload into the update frames posted to the platform.
namespace gateway {

// A payload filled to twelve bytes: p[0] is the frame type, and from position 2 on the end of the
// message or its first 0xFF turns that byte and every later one into 0xFF ("no value").
using PaddedPayload = std::array<std::uint8_t, 12>;

// The five alarm flags of an alert frame: battery, temperature, humidity, air pressure,
// accelerometer.
using AlarmFlags = std::array<bool, 5>;

inline constexpr std::string_view kAlertFrame = "Alert Frame";
inline constexpr std::string_view kTrendFrame = "Trend Frame";

// The frames of one message payload (raw bytes, any length), in order: none for a payload of fewer
// than 2 bytes or a frame type of 4 or more, one for types 0 to 2, an alert and a trend frame for
// type 3. Only the meta information's message type is filled in. Keeps no state: safe to call from
// several threads at once as long as `digitalInputs` is not changed meanwhile.
std::vector<ResultFrameStruct> ProcessData(std::string_view payload,
                                           std::span<const DigitalInput> digitalInputs);

// The frames of types 0, 1 and 2; empty for types 3 to 255 (type 3 is buildCombinedFrame's).
std::vector<ResultFrameStruct> buildOriginalFrame(const PaddedPayload& p,
                                                  std::span<const DigitalInput> digitalInputs);

// The alert frame and then the trend frame of type 3.
std::vector<ResultFrameStruct> buildCombinedFrame(const PaddedPayload& p,
                                                  std::span<const DigitalInput> digitalInputs);

// The alert frame's content from the digital events and the alarm flags.
UpdateFrameStruct buildAlarmFrame(std::vector<DigitalEventStruct> events, const AlarmFlags& flags);

// Bits 0 to 4 of the alarm flags byte; bits 5 to 7 are ignored.
AlarmFlags handleAnalogueEventData(std::uint8_t alarmByte);

// One event per configured input, in configuration order, its status bit ID-1 of `inputsByte`,
// negated for a type 3 frame when the input's Invert is true. An input whose ID is outside 1 to 8
// is logged and left out. Never absent: no input gives an empty list.
std::vector<DigitalEventStruct> handleDigitalEventData(std::int64_t frameType,
                                                       std::uint8_t inputsByte,
                                                       std::span<const DigitalInput> digitalInputs);

// A message's hexadecimal payload text as bytes. `bytes` always holds half the text's length
// (rounded down): on an odd length every byte stays zero, and at a character that is not a hex
// digit the decoding stops, the bytes before it keeping their values and the rest staying zero.
// `error` then says what was wrong; the caller decides whether to go on with the bytes.
struct HexPayload {
  std::string bytes;
  std::optional<std::string> error;
};
HexPayload DecodeHexPayload(std::string_view hexText);

}  // namespace gateway
