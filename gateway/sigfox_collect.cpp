#include "gateway/sigfox_collect.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/server/http_types.h"
#include "core/text/percent.h"
#include "gateway/payload.h"
#include "gateway/redact.h"

namespace gateway {
namespace {

constexpr std::string_view kModuleOrvan = "sigfox-orvan";
constexpr std::string_view kModuleSigfox = "sigfox";
constexpr std::string_view kModuleOrvanIot = "orvan-iot";

// A missing or null raw member reads as empty text, which fails to decode.
std::string_view rawText(const json::RawJson& raw) {
  return raw.text == "null" ? std::string_view() : std::string_view(raw.text);
}

// Sigfox's GET of one message page, built once and sent again for each attempt.
http::Request messagePageRequest(const GatewayContext& context, const DeviceRegisterStruct& device,
                                 std::int64_t offset, std::int64_t limit) {
  const Configuration& config = context.config;
  const std::int64_t before = context.unixSeconds() * 1000;
  http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}/devices/{}/messages?since={}&before={}&offset={}&limit={}",
                            config.SigfoxURL, text::escapePathSegment(device.Euid),
                            device.DeviceLastUpdated, before, offset, limit);
  request.headers = {
      {"Authorization", basicAuthorization(config.SigfoxUsername, config.SigfoxPassword)},
      {"Cache-Control", "no-cache"}};
  return request;
}

// The messages of one page that arrived with status 200.
MessagePageOutcome processMessagePage(const GatewayContext& context, const std::string& euid,
                                      const http::Result& result, std::int64_t limit) {
  SigfoxMessagesStruct page;
  std::string failure;
  if (result.bodyCutOff) {
    failure = result.error ? result.error->text : std::string("unexpected EOF");
  } else if (const json::DecodeResult decoded = json::decodeStream(result.body, page); !decoded) {
    failure = decoded.message();
  }
  if (!failure.empty()) {
    LOG_ERROR()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Error with JSON conversion for [{}]. Failed: [{}]", euid, failure));
    return MessagePageOutcome{false, failure};
  }
  const std::string status = statusText(result);
  for (const SigfoxMessageStruct& message : page.Data) {
    LOG_INFO()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Sigfox message for [{}] received on [{}] value: [{}]. Status [{}]",
                         message.Device.ID, message.Time, message.Data, status));
    processSigfoxData(context, message);
  }
  return MessagePageOutcome{static_cast<std::int64_t>(page.Data.size()) < limit, std::nullopt};
}

// The error of a 404 answer: "sigfox device not found, " and the reply's message.
MessagePageOutcome deviceNotFound(const std::string& euid, const http::Result& result) {
  sigfoxErrorMessage reply;
  if (const json::DecodeResult decoded = json::decodeStream(result.body, reply); !decoded) {
    LOG_ERROR()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Error with JSON conversion for [{}]. Failed: [{}]", euid,
                         decoded.message()));
    reply.Message.clear();
  }
  return MessagePageOutcome{false, "sigfox device not found, " + reply.Message};
}

}  // namespace

OrvanDevicePage readOrvanDevicePage(std::string_view body) {
  OrvanDevicePage page;
  GenericResultStruct envelope;
  if (const json::DecodeResult decoded = json::decode(body, envelope); !decoded) {
    page.fault = OrvanDevicePage::Fault::Envelope;
    page.error = decoded.message();
    return page;
  }
  PaginationListResult pagination;
  if (const json::DecodeResult decoded = json::decode(rawText(envelope.Result), pagination);
      !decoded) {
    page.fault = OrvanDevicePage::Fault::Pagination;
    page.error = decoded.message();
    return page;
  }
  if (const json::DecodeResult decoded = json::decode(rawText(pagination.List), page.devices);
      !decoded) {
    page.fault = OrvanDevicePage::Fault::List;
    page.error = decoded.message();
    page.devices.clear();
  }
  return page;
}

void getOrvanSigfoxDevices(const GatewayContext& context) {
  for (std::int64_t offset = 0;; offset += kOrvanDevicePageSize) {
    const http::Request request = platformGet(
        context.config,
        fmt::format("/orvanservice/iot/device?DeviceType=3&DeviceRegistered=REGISTERED&offset={}"
                    "&limit={}",
                    offset, kOrvanDevicePageSize));
    const http::Result result = context.sharedClient.perform(request);
    if (!result.answered()) {
      LOG_ERROR()
          .str("module", kModuleOrvan)
          .msg(fmt::format("Could not request devices from Orvan. [{}]",
                           exchangeFailure(request, result)));
      return;
    }
    if (result.bodyCutOff) {
      LOG_ERROR()
          .str("module", kModuleOrvan)
          .msg(fmt::format("Could not read response from Orvan. [{}]",
                           exchangeFailure(request, result)));
      return;
    }
    const OrvanDevicePage page = readOrvanDevicePage(result.body);
    switch (page.fault) {
      case OrvanDevicePage::Fault::Envelope:
        LOG_ERROR()
            .str("module", kModuleOrvan)
            .msg(fmt::format("Could not parse Orvan generic result frame. [{}]", page.error));
        return;
      case OrvanDevicePage::Fault::Pagination:
        LOG_ERROR()
            .str("module", kModuleOrvan)
            .msg(fmt::format("Could not parse Orvan pagination frame. [{}]", page.error));
        return;
      case OrvanDevicePage::Fault::List:
        LOG_ERROR()
            .str("module", kModuleOrvan)
            .msg(fmt::format("Could not parse Orvan body. [{}]", page.error));
        return;
      case OrvanDevicePage::Fault::None:
        break;
    }
    LOG_INFO()
        .str("module", kModuleOrvan)
        .msg(fmt::format("Orvan has [{}] devices(s) registered.", page.devices.size()));

    for (const DeviceRegisterStruct& device : page.devices) {
      if (device.Pac.empty()) {
        LOG_DEBUG()
            .str("module", kModuleOrvan)
            .msg(fmt::format("Device not a Sigfox device when PAC is nil. [{}]", device.DeviceID));
        continue;
      }
      LOG_DEBUG()
          .str("module", kModuleOrvan)
          .msg(fmt::format("Retrieve device data from Sigfox. [{}]", device.DeviceID));
      for (std::int64_t messageOffset = 0;; messageOffset += kSigfoxMessagePageSize) {
        const MessagePageOutcome outcome = retrieveAndProcessSigfoxDeviceMessages(
            context, device, messageOffset, kSigfoxMessagePageSize);
        if (outcome.error) {
          LOG_ERROR()
              .str("module", kModuleOrvan)
              .msg(fmt::format("Could not fetch messages for Sigfox device. [{}]", *outcome.error));
          break;
        }
        if (outcome.done) break;
      }
    }
    if (static_cast<std::int64_t>(page.devices.size()) < kOrvanDevicePageSize) return;
  }
}

MessagePageOutcome retrieveAndProcessSigfoxDeviceMessages(const GatewayContext& context,
                                                          const DeviceRegisterStruct& device,
                                                          std::int64_t offset, std::int64_t limit) {
  LOG_INFO()
      .str("module", kModuleSigfox)
      .msg(fmt::format(
          "Retrieving message(s) for OrvanDevId: [{}]. Euid: [{}]. Offset: [{}] Limit: [{}]",
          device.DeviceID, device.Euid, offset, limit));
  const http::Request request = messagePageRequest(context, device, offset, limit);

  for (int attempt = 1;; ++attempt) {
    const http::Result result = context.sharedClient.perform(request);
    if (!result.answered()) {
      const std::string failure = exchangeFailure(request, result);
      LOG_ERROR()
          .str("module", kModuleSigfox)
          .msg(fmt::format("Could not perform device retrieval request for [{}]. Failed: [{}]",
                           device.Euid, failure));
      return MessagePageOutcome{false, failure};
    }
    if (result.status == 200) return processMessagePage(context, device.Euid, result, limit);

    LOG_INFO()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Received error response message [{}]", statusText(result)));
    if (result.status == 404) return deviceNotFound(device.Euid, result);

    context.pause(kSigfoxRetryPause);
    if (attempt >= kSigfoxAttempts) {
      LOG_WARN()
          .str("module", kModuleSigfox)
          .msg(fmt::format("Retry failed for this device [{}]", device.Euid));
      return MessagePageOutcome{false, std::string("retry failed")};
    }
  }
}

float parseSnr(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (server::equalsIgnoreCase(rest, "inf") || server::equalsIgnoreCase(rest, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  if (server::equalsIgnoreCase(rest, "nan")) {
    return text.size() == rest.size() ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  }
  // Only plain decimal numbers from here on ("1.5", ".5", "-3e2").
  if (rest.empty() || rest.find_first_not_of("0123456789.eE+-") != std::string_view::npos ||
      !(std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '.')) {
    return 0.0f;
  }
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (end != rest.data() + rest.size()) return 0.0f;
  if (ec == std::errc()) return sign * value;
  if (ec != std::errc::result_out_of_range) return 0.0f;
  // Out of the 32-bit range: infinite when too large, zero when too small.
  const double wide = std::strtod(std::string(rest).c_str(), nullptr);
  return wide >= 1.0 ? sign * std::numeric_limits<float>::infinity() : sign * 0.0f;
}

void processSigfoxData(const GatewayContext& context, const SigfoxMessageStruct& message) {
  LOG_DEBUG()
      .str("module", kModuleSigfox)
      .msg(fmt::format("Process Sigfox Message [{}]", message.Data));
  const HexPayload payload = DecodeHexPayload(message.Data);
  if (payload.error) {
    // Zero bytes would stand for data that never came: such a message yields no frame.
    LOG_ERROR()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Could not process Sigfox frame. [{}]", *payload.error));
    return;
  }
  std::vector<ResultFrameStruct> frames = ProcessData(payload.bytes, context.config.DigitalInputs);
  const float snr = parseSnr(message.Snr);
  std::string encoded;  // one buffer for all the message's frames
  for (ResultFrameStruct& frame : frames) {
    frame.MetaInfo.Serial = message.Device.ID;
    frame.MetaInfo.DeviceType = "Sigfox";
    frame.MetaInfo.SequenceNo = message.SeqNumber;
    frame.MetaInfo.Received = std::to_string(message.Time);
    frame.MetaInfo.Snr = snr;
    if (const std::optional<std::string> error = json::encode(frame, encoded)) {
      LOG_ERROR()
          .str("module", kModuleSigfox)
          .msg(fmt::format("Error marshalling to JSON. [{}]", *error));
      return;
    }
    LOG_DEBUG().str("module", kModuleSigfox).msg(fmt::format("Sigfox data frame. [{}]", encoded));
    sendOrvanFrame(context, encoded);
  }
}

void sendOrvanFrame(const GatewayContext& context, const std::string& frame) {
  http::Request request;
  request.method = "POST";
  request.url = context.config.OrvanURL + "/orvanservice/iot/update";
  request.headers = {{"Authorization", generateOrvanHeader(context.config)},
                     {"Accept", "application/json"},
                     {"Cache-Control", "no-cache"}};
  request.body = frame;
  const http::Result result = context.clients.newClient()->perform(request);
  if (!result.answered()) {
    LOG_ERROR()
        .str("module", kModuleOrvanIot)
        .msg(fmt::format("Could not send frame to Orvan. [{}]", exchangeFailure(request, result)));
    return;
  }
  const std::string status = statusText(result);
  if (status == "200 OK") LOG_DEBUG().msg("Successfully sent message to orvan server...");
  LOG_DEBUG().str("module", kModuleOrvanIot).msg(fmt::format("Response status: [{}]", status));
  LOG_DEBUG()
      .str("module", kModuleOrvanIot)
      .msg(fmt::format("Response header: [{}]", formatHeaderMap(result.headers)));
  LOG_DEBUG()
      .str("module", kModuleOrvanIot)
      .msg(fmt::format("Response body: [{}]", maskKeyMembers(result.body)));
}

}  // namespace gateway
