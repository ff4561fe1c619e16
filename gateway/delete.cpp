/*
 * Fetches the devices the platform wants deleted, handles them one after another by communication
 * type, and reports the finished ones back. A LoRa device first goes through an HTTP DELETE at
 * Fastnet and reaches `sendSuccessfulDeletion` only after a 200; a Sigfox device goes there
 * directly. The functions return nothing: a failure is logged or printed, the loop goes on with
 * the next device, and no request is repeated here.
 */
#include "gateway/delete.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/text/percent.h"
#include "gateway/orvan_client.h"
#include "gateway/redact.h"
#include "gateway/register.h"
#include "gateway/stdout_trace.h"

namespace gateway {
namespace {

constexpr std::string_view kModule = "delete";

// Percent-escaping would not neutralise the dots, because a dot is an unreserved character. As a
// path segment of its own, "." means the current level and ".." the one above, so the URL would no
// longer point at a single mote.
bool namesOneMote(std::string_view euid) {
  return !euid.empty() && euid != "." && euid != "..";
}

}  // namespace

void getDeviceDeleteList(const GatewayContext& context) {
  getDeviceDeleteList(context, processDeviceNetworks().fastnetBase);
}

void getDeviceDeleteList(const GatewayContext& context, std::string_view fastnetBase) {
  const std::optional<std::vector<DeviceRegisterStruct>> devices = fetchPendingDevices(
      context, {.path = kPendingDeletionPath,
                .module = kModule,
                .checkingMessage = "Checking for new devices to delete...",
                .failureFormat = "Could not retrieve pending deletion requests from Orvan. [{}]"});
  // An unset result means that no list was obtained. An empty list is a valid answer and goes on
  // to log a count of 0.
  if (!devices) return;
  LOG_INFO()
      .str("module", kModule)
      .msg(fmt::format("We have [{}] devices(s) to delete from Orvan.", devices->size()));

  for (const DeviceRegisterStruct& device : *devices) {
    LOG_INFO()
        .str("module", kModule)
        .msg(fmt::format("Handle device deletion. EUID: [{}], device type [{}]", device.Euid,
                         device.DeviceType));
    switch (device.DeviceCommunication) {
      case kLoRa:
        deleteLoRaDevice(context, fastnetBase, device);
        break;
      case kSigfox:
        sendSuccessfulDeletion(context, device.DeviceID);
        break;
      // Listed explicitly so that these known types are passed over silently and do not reach the
      // warning for unknown ones.
      case kPellWick:
      case kComsol:
        break;
      default:
        LOG_WARN()
            .str("module", kModule)
            .msg(
                fmt::format("Unknown device communication type: [{}]", device.DeviceCommunication));
        break;
    }
  }
}

// The checks run in order: an encoding error comes first, then a missing answer, and only then is
// there a status to read. Success means the status text is exactly "200 OK"; any other answer,
// even a 201, is logged as an error message at debug level.
void sendSuccessfulDeletion(const GatewayContext& context, std::int64_t deviceId) {
  const ConfirmationExchange sent = postDeviceConfirmation(context, kDeletedPath, deviceId);
  if (sent.encodeError) {
    printLine({*sent.encodeError});
    return;
  }
  if (!sent.result.answered()) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not send SuccessfulDeletion message to orvan server. [{}]",
                         exchangeFailure(sent.request, sent.result)));
    return;
  }
  const std::string status = statusText(sent.result);
  LOG_DEBUG()
      .str("module", kModule)
      .msg(status == "200 OK" ? "Success sending SuccessfulDeletion message to orvan server..."
                              : "Error sending SuccessfulDeletion message to orvan server...");
  LOG_DEBUG().str("module", kModule).msg(fmt::format("Orvan deletion status: [{}]", status));
  LOG_DEBUG()
      .str("module", kModule)
      .msg(fmt::format("Deletion deletion body: [{}]", maskKeyMembers(sent.result.body)));
}

void deleteLoRaDevice(const GatewayContext& context, std::string_view fastnetBase,
                      const DeviceRegisterStruct& device) {
  const Configuration& config = context.config;
  // Must come before the URL is built, since the EUID becomes its last path segment.
  if (!namesOneMote(device.Euid)) {
    LOG_ERROR()
        .str("module", kModule)
        .num("deviceID", device.DeviceID)
        .msg(fmt::format("Could not delete device [{}] from Fastnet: its EUID [{}] names no mote.",
                         device.DeviceID, device.Euid));
    return;
  }
  // Escaping keeps the EUID within one segment: a slash in it becomes %2F and adds no further
  // level to the path.
  const std::string url =
      fastnetMotesUrl(fastnetBase, config) + "/" + text::escapePathSegment(device.Euid);
  // Only the printed copy is masked; the request below uses the full URL.
  printLine({"URL:>", maskUrlPassword(url)});

  const http::Request request = fastnetRequest(config, "DELETE", url);
  const http::Result result = context.clients.newClient()->perform(request);
  if (!result.answered()) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not delete device [{}] from Fastnet [{}]", device.Euid,
                         exchangeFailure(request, result)));
    return;
  }
  printReplyTrace("deleteLoRaDevice", result);
  // Only 200 counts as deleted. Any other status, such as 204 or 404, leaves the device
  // unconfirmed.
  if (result.status == 200) {
    sendSuccessfulDeletion(context, device.DeviceID);
  } else {
    printLine({"Could not delete from Fastnet"});
  }
}

}  // namespace gateway
