#include "gateway/payload.h"

#include <fmt/format.h>

#include "core/json/codec.h"
#include "core/log/log.h"
#include "core/text/hex.h"

namespace gateway {
namespace {

constexpr std::string_view kFrameParserModule = "frame-parser";
constexpr std::string_view kDigitalInputModule = "handle-digital-input";

constexpr std::uint8_t kNoValue = 0xFF;
constexpr std::int64_t kNoMotion = 0xFFFF;
constexpr std::uint8_t kCombinedFrameType = 3;

std::string_view bytesOf(const PaddedPayload& p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// Needs at least two bytes: the frame type and the byte after it are always taken as they are.
PaddedPayload padPayload(std::string_view payload) {
  PaddedPayload p;
  p[0] = static_cast<std::uint8_t>(payload[0]);
  p[1] = static_cast<std::uint8_t>(payload[1]);
  bool ended = false;
  for (std::size_t i = 2; i < p.size(); ++i) {
    // The length is tested first: a short payload is never read past its end.
    ended = ended || i >= payload.size() || static_cast<std::uint8_t>(payload[i]) == kNoValue;
    p[i] = ended ? kNoValue : static_cast<std::uint8_t>(payload[i]);
  }
  return p;
}

// Adds the one measurement of a raw byte to the empty `list`, unless the byte says "no
// measurement".
void setMeasurement(std::vector<MeasurementStruct>& list, std::uint8_t value) {
  if (value != kNoValue) {
    list.push_back(MeasurementStruct{.ID = 1, .Measurement = value, .Alert = std::nullopt});
  }
}

// A signed 24-bit big-endian value in units of 0.0001, computed in single precision.
float coordinateOf(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  std::int32_t value = a * 65536 + b * 256 + c;
  if (a >= 0x80) value -= 16777216;
  return static_cast<float>(value) * 0.0001f;
}

// A measurement that carries only its alarm flag.
MeasurementStruct alertOf(bool alert) {
  MeasurementStruct measurement;
  measurement.ID = 1;
  measurement.Alert = alert;
  return measurement;
}

// The alert frame's content, filled into a fresh record.
void fillAlarmUpdate(UpdateFrameStruct& update, std::vector<DigitalEventStruct> events,
                     const AlarmFlags& flags) {
  update.BatteryLevel = flags[0] ? 1 : 0;
  AccelerometerStruct accelerometer;
  accelerometer.ID = 1;
  accelerometer.Alert = flags[4];
  update.Accelerometer.push_back(accelerometer);
  update.Temperature.push_back(alertOf(flags[1]));
  update.Humidity.push_back(alertOf(flags[2]));
  update.AirPressure.push_back(alertOf(flags[3]));
  update.DigitalInputs = std::move(events);
}

// A new frame at the end of `frames` with only its message type set; its content is filled in
// where it lies, so that no frame is built elsewhere and moved.
UpdateFrameStruct& appendFrame(std::vector<ResultFrameStruct>& frames,
                               std::string_view messageType) {
  ResultFrameStruct& frame = frames.emplace_back();
  frame.MetaInfo.MessageType = messageType;
  return frame.Update;
}

void appendAlertFrame(std::vector<ResultFrameStruct>& frames, const PaddedPayload& p,
                      std::span<const DigitalInput> digitalInputs) {
  fillAlarmUpdate(appendFrame(frames, kAlertFrame),
                  handleDigitalEventData(p[0], p[1], digitalInputs), handleAnalogueEventData(p[2]));
}

// The trend frame of types 1 and 2: battery, the four measurements and the position or motion.
void appendTrendFrame(std::vector<ResultFrameStruct>& frames, const PaddedPayload& p) {
  UpdateFrameStruct& update = appendFrame(frames, kTrendFrame);
  update.BatteryLevel = p[1];
  setMeasurement(update.Temperature, p[2]);
  setMeasurement(update.Humidity, p[3]);
  setMeasurement(update.AirPressure, p[4]);
  setMeasurement(update.AmbientLight, p[5]);
  if (p[0] == 1) {
    update.GPS.push_back(GPSStruct{.ID = 1,
                                   .Latitude = coordinateOf(p[6], p[7], p[8]),
                                   .Longitude = coordinateOf(p[9], p[10], p[11]),
                                   .Alert = std::nullopt});
  } else {
    const std::int64_t x = p[6] * 256 + p[7];
    const std::int64_t y = p[8] * 256 + p[9];
    const std::int64_t z = p[10] * 256 + p[11];
    if (x != kNoMotion && y != kNoMotion && z != kNoMotion) {
      update.Accelerometer.push_back(
          AccelerometerStruct{.ID = 1, .X = x, .Y = y, .Z = z, .Alert = std::nullopt});
    }
  }
}

}  // namespace

std::vector<ResultFrameStruct> ProcessData(std::string_view payload,
                                           std::span<const DigitalInput> digitalInputs) {
  if (payload.size() < 2) {
    LOG_WARN()
        .str("module", kFrameParserModule)
        .msg(fmt::format("Payload too short for a frame. [{}] with length of [{}]",
                         json::printBytes(payload), payload.size()));
    return {};
  }
  LOG_DEBUG()
      .str("module", kFrameParserModule)
      .msg(fmt::format("Processing data [{}] with length of [{}]", json::printBytes(payload),
                       payload.size()));
  const PaddedPayload p = padPayload(payload);
  LOG_DEBUG()
      .str("module", kFrameParserModule)
      .msg(fmt::format("Padded data [{}]", json::printBytes(bytesOf(p))));
  if (p[0] == kCombinedFrameType) return buildCombinedFrame(p, digitalInputs);
  return buildOriginalFrame(p, digitalInputs);
}

std::vector<ResultFrameStruct> buildOriginalFrame(const PaddedPayload& p,
                                                  std::span<const DigitalInput> digitalInputs) {
  std::vector<ResultFrameStruct> frames;
  switch (p[0]) {
    case 0:
      frames.reserve(1);
      appendAlertFrame(frames, p, digitalInputs);
      break;
    case 1:
    case 2:
      frames.reserve(1);
      appendTrendFrame(frames, p);
      break;
    default:
      break;
  }
  return frames;
}

std::vector<ResultFrameStruct> buildCombinedFrame(const PaddedPayload& p,
                                                  std::span<const DigitalInput> digitalInputs) {
  std::vector<ResultFrameStruct> frames;
  frames.reserve(2);
  appendAlertFrame(frames, p, digitalInputs);
  UpdateFrameStruct& trend = appendFrame(frames, kTrendFrame);
  trend.BatteryLevel = p[3];
  setMeasurement(trend.Temperature, p[4]);
  setMeasurement(trend.Humidity, p[5]);
  return frames;
}

UpdateFrameStruct buildAlarmFrame(std::vector<DigitalEventStruct> events, const AlarmFlags& flags) {
  UpdateFrameStruct update;
  fillAlarmUpdate(update, std::move(events), flags);
  return update;
}

AlarmFlags handleAnalogueEventData(std::uint8_t alarmByte) {
  AlarmFlags flags{};
  for (std::size_t n = 0; n < flags.size(); ++n) flags[n] = (alarmByte >> n & 1) != 0;
  return flags;
}

std::vector<DigitalEventStruct> handleDigitalEventData(
    std::int64_t frameType, std::uint8_t inputsByte, std::span<const DigitalInput> digitalInputs) {
  std::vector<DigitalEventStruct> events;
  events.reserve(digitalInputs.size());
  for (const DigitalInput& input : digitalInputs) {
    // ID - 1 computed without overflow: the lowest possible ID wraps round to the highest.
    const auto index = static_cast<std::int64_t>(static_cast<std::uint64_t>(input.ID) - 1);
    if (index < 0 || index > 7) {
      LOG_ERROR()
          .str("module", kDigitalInputModule)
          .msg(fmt::format("Index [{}] for digital event out of range, ignoring it.", index));
      continue;
    }
    bool status = (inputsByte >> index & 1) != 0;
    if (frameType == kCombinedFrameType && input.Invert.value_or(false)) status = !status;
    events.push_back(DigitalEventStruct{.ID = input.ID, .Label = input.Label, .Status = status});
  }
  return events;
}

HexPayload DecodeHexPayload(std::string_view hexText) {
  HexPayload decoded;
  decoded.bytes.assign(hexText.size() / 2, '\0');
  if (hexText.size() % 2 != 0) {
    decoded.error = fmt::format("odd length hex text [{}]", hexText.size());
    return decoded;
  }
  const std::size_t written = text::hexDecodePrefix(hexText, decoded.bytes.data());
  if (written < decoded.bytes.size()) {
    decoded.error = fmt::format("invalid hex digit in [{}] at position [{}]",
                                hexText.substr(2 * written, 2), 2 * written);
  }
  return decoded;
}

}  // namespace gateway
