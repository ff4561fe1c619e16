#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway_context.h"
#include "gateway/platform_records.h"
#include "gateway/sigfox_records.h"

// The first step of every poll pass: the platform's registered Sigfox devices, their new messages
// from Sigfox, and the delivery of the decoded update frames to the platform. processSigfoxData
// and sendOrvanFrame also serve the data callback.
namespace gateway {

inline constexpr std::int64_t kOrvanDevicePageSize = 1000;
inline constexpr std::int64_t kSigfoxMessagePageSize = 100;
inline constexpr int kSigfoxAttempts = 3;
inline constexpr std::chrono::milliseconds kSigfoxRetryPause{1000};

// A platform device page read from its reply body: the envelope, its "result" as a page record
// and that record's "list" as devices. `fault` names the first layer that failed to decode.
struct OrvanDevicePage {
  enum class Fault { None, Envelope, Pagination, List };
  Fault fault = Fault::None;
  std::string error;  // the decoder's text when `fault` is set
  std::vector<DeviceRegisterStruct> devices;
};
OrvanDevicePage readOrvanDevicePage(std::string_view body);

// One collection pass over every page of the platform's registered Sigfox devices.
void getOrvanSigfoxDevices(const GatewayContext& context);

// Fetches one page of `device`'s messages and processes each. `done` is true when the page held
// fewer than `limit` messages; `error` is set (and `done` false) when the page failed.
struct MessagePageOutcome {
  bool done = false;
  std::optional<std::string> error;
};
MessagePageOutcome retrieveAndProcessSigfoxDeviceMessages(const GatewayContext& context,
                                                          const DeviceRegisterStruct& device,
                                                          std::int64_t offset, std::int64_t limit);

// Decodes one message's payload, completes each frame's meta information and posts it. A payload
// that is not valid hexadecimal posts nothing.
void processSigfoxData(const GatewayContext& context, const SigfoxMessageStruct& message);

// Posts one frame's JSON text to the platform's update path through a client with default settings.
void sendOrvanFrame(const GatewayContext& context, const std::string& frame);

// The snr text as a 32-bit number: 0 when it is not a number, infinite beyond the 32-bit range.
float parseSnr(std::string_view text);

}  // namespace gateway
