#include "gateway/register_sigfox.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/text/percent.h"
#include "gateway/orvan_client.h"
#include "gateway/redact.h"
#include "gateway/register.h"
#include "gateway/stdout_trace.h"

namespace gateway {
namespace {

constexpr std::string_view kModule = "register";

// A creation POST to Sigfox with its basic authentication.
http::Request sigfoxCreation(const Configuration& config, std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {
      {"Authorization", basicAuthorization(config.SigfoxUsername, config.SigfoxPassword)},
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Cache-Control", "no-cache"}};
  request.body = std::move(body);
  return request;
}

void logTransportFailure(const DeviceRegisterStruct& device, const http::Request& request,
                         const http::Result& result) {
  LOG_ERROR()
      .str("module", kModule)
      .msg(fmt::format("Could not register device [{}] with Sigfox [{}]", device.Euid,
                       exchangeFailure(request, result)));
}

// Returns true when encoding failed, so that a caller can log and leave in one line. body.error is
// read only after the success test.
bool logMarshalFailure(const json::EncodeResult& body) {
  if (body) return false;
  LOG_ERROR()
      .str("module", kModule)
      .msg(fmt::format("Could not marshal Sigfox registration request. |{}|", *body.error));
  return true;
}

}  // namespace

NewSigfoxDevice newSigfoxDeviceFor(const Configuration& config,
                                   const DeviceRegisterStruct& device) {
  // The bulk interface takes a list; it gets exactly one device per call, so the answer concerns
  // that device alone.
  return NewSigfoxDevice{.Prefix = config.SifgoxPrefix,
                         .IDS = {IDStruct{device.Euid, device.Pac}},
                         .ProductCertificate = config.ProductCertificate};
}

createSigfoxDevice createSigfoxDeviceFor(const Configuration& config,
                                         const DeviceRegisterStruct& device) {
  createSigfoxDevice body;
  body.ID = device.Euid;
  // Prefix "orvan" and EUID "1A2B" give "orvan-1A2B"; version 1 sends the prefix and the EUID
  // apart instead.
  body.Name = fmt::format("{}-{}", config.SifgoxPrefix, device.Euid);
  body.Certificate.Key = config.ProductCertificate;
  body.DeviceTypeID = config.DeviceTypeID;
  body.PAC = device.Pac;
  return body;
}

bool isAlreadyRegistered(int status, const sigfoxErrorMessage& reply) {
  if (status != 400) return false;
  // One matching item is enough, wherever it stands in the list; an empty list gives false.
  for (const sigfoxError& item : reply.Errors) {
    if (item.Type == "body" && item.Field == "hexId") return true;
  }
  return false;
}

void registerSigfoxDevice(const GatewayContext& context, const DeviceRegisterStruct& device) {
  const Configuration& config = context.config;
  const std::string url = context.sigfoxV1Base + "/api/devicetypes/" +
                          text::escapePathSegment(config.DeviceTypeID) +
                          "/devices/bulk/create/async";
  printLine({"Sigfox URL:>", maskUrlPassword(url)});
  const json::EncodeResult body = newSigfoxDeviceFor(config, device).Marshal();
  if (logMarshalFailure(body)) return;

  const http::Request request = sigfoxCreation(config, url, body.text);
  const http::Result result = context.clients.newClient()->perform(request);
  if (!result.answered()) {
    logTransportFailure(device, request, result);
    return;
  }
  printReplyTrace("registerSigfoxDevice", result);
  // A refused creation stays pending on the platform, so that the next pass tries again.
  if (result.status >= 200 && result.status <= 299) {
    sendSuccessfulRegistration(context, device.DeviceID);
  } else {
    printLine({"Could not add new device to Sigfox"});
  }
}

void registerSigfoxV2Device(const GatewayContext& context, const DeviceRegisterStruct& device) {
  const Configuration& config = context.config;
  const json::EncodeResult body = json::encode(createSigfoxDeviceFor(config, device));
  if (logMarshalFailure(body)) return;

  // SigfoxURL must not end in "/", or the URL would hold "//devices/".
  const http::Request request =
      sigfoxCreation(config, fmt::format("{}/devices/", config.SigfoxURL), body.text);
  const http::Result result = context.clients.newClient()->perform(request);
  if (!result.answered()) {
    logTransportFailure(device, request, result);
    return;
  }
  const std::string status = statusText(result);
  // The masked copy serves the records; decoding below uses result.body itself.
  const std::string shownBody = maskKeyMembers(result.body);
  LOG_DEBUG()
      .str("module", kModule)
      .msg(fmt::format("Sigfox device registration status [{}]", status));
  LOG_DEBUG().str("module", kModule).msg(fmt::format("Response body: |{}|", shownBody));

  if (result.status == 201) {
    LOG_DEBUG()
        .str("module", kModule)
        .msg("Successful device registration, updating device registration on Orvan.");
    sendSuccessfulRegistration(context, device.DeviceID);
    return;
  }
  // Written before the reply is examined, so a device that turns out to be registered already
  // leaves this error record as well as the warning.
  LOG_ERROR()
      .str("module", kModule)
      .msg(fmt::format("Failed to register device [{}] with Sigfox. Status [{}]", device.Euid,
                       status));
  sigfoxErrorMessage reply;
  // A refusal that is not JSON, such as a proxy's HTML page, ends here: without its items the
  // device cannot be recognised as registered already.
  if (const json::DecodeResult decoded = json::decode(result.body, reply); !decoded) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not unmarshal error response |{}|. {}", shownBody,
                         decoded.message()));
    return;
  }
  if (isAlreadyRegistered(result.status, reply)) {
    LOG_WARN()
        .str("module", kModule)
        .msg(fmt::format("Device [{}] already registered. Updating Orvan.", device.Euid));
    // Left unconfirmed, the device would stay pending and meet the same refusal on later passes.
    sendSuccessfulRegistration(context, device.DeviceID);
    return;
  }
  LOG_ERROR().str("module", kModule).msg(fmt::format("Error message [{}]", reply.Message));
  for (const sigfoxError& item : reply.Errors) {
    LOG_ERROR().str("module", kModule).msg(fmt::format("Sub-error [{}]", item.String()));
  }
}

}  // namespace gateway
