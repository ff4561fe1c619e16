#include "gateway/register.h"

#include <fmt/format.h>

#include "core/json/json_string.h"
#include "core/log/log.h"
#include "core/text/percent.h"
#include "gateway/comsol.h"
#include "gateway/orvan_client.h"
#include "gateway/pretty.h"
#include "gateway/redact.h"
#include "gateway/register_sigfox.h"
#include "gateway/stdout_trace.h"

namespace gateway {
namespace {

constexpr std::string_view kModule = "register";

// One member line of Fastnet's hand-laid body: two tabs, "key": "value".
void appendFastnetMember(std::string& body, std::string_view key, std::string_view value,
                         bool last) {
  body += "\t\t";
  // Both strings go through the JSON writer, so a quote or backslash in a configured value cannot
  // break the hand-laid body.
  json::appendJsonString(body, key);
  body += ": ";
  json::appendJsonString(body, value);
  // JSON allows no comma after the last member, so exactly one call per body, the final one,
  // passes true.
  body += last ? "\n" : ",\n";
}

}  // namespace

std::string fastnetBaseUrl(const EnvironmentLookup& lookup) {
  const std::optional<std::string> configured = lookup("ORVAN_VEZO_FASTNET_BASE_URL");
  // A variable that is set but empty counts as unset; taken as it is, it would give URLs that
  // start at "/rest/2.0/apps/" with no host.
  if (configured && !configured->empty()) return *configured;
  return std::string(kFastnetBaseUrl);
}

DeviceNetworks& processDeviceNetworks() {
  // Built once, on the first call, so a later change of the environment is not seen until the
  // process restarts. Each call returns the same object, so its token outlasts a pass.
  static DeviceNetworks networks{.fastnetBase = fastnetBaseUrl(), .comsolToken = {}};
  return networks;
}

json::DecodeResult UnmarshalResultStruct(std::string_view body, ResultStruct& out) {
  return json::decode(body, out);
}

std::optional<std::vector<DeviceRegisterStruct>> fetchPendingDevices(
    const GatewayContext& context, const PendingListRequest& list) {
  LOG_DEBUG().str("module", list.module).msg(list.checkingMessage);
  const http::Request request = platformGet(context.config, list.path);
  const http::Result result = context.sharedClient.perform(request);
  if (!result.answered()) {
    // The format is known only at run time, so fmt cannot check it when compiling. With one
    // argument passed, a second "{}" in failureFormat would make fmt::format throw.
    LOG_ERROR()
        .str("module", list.module)
        .msg(fmt::format(fmt::runtime(list.failureFormat), exchangeFailure(request, result)));
    return std::nullopt;
  }
  // A body cut off in transit is decoded as far as it came, without its debug record.
  if (!result.bodyCutOff) {
    LOG_DEBUG().str("module", list.module).msg(jsonPrettyPrint(maskKeyMembers(result.body)));
  }
  ResultStruct envelope;
  // An empty "result" list is not a failure: it comes back as zero devices, and the caller goes on
  // to log [0].
  if (!UnmarshalResultStruct(result.body, envelope) || !envelope.Devices) return std::nullopt;
  return std::move(*envelope.Devices);
}

RegistrationRoute registrationRouteFor(const Configuration& config, std::int64_t communication) {
  switch (communication) {
    case kPellWick:
      return RegistrationRoute::PellWick;
    case kLoRa:
      // The names are compared exactly: "Comsol" shares the route of kind kComsol, while "comsol"
      // or an empty name ends at None.
      if (config.LoraWanNetwork == "Comsol") return RegistrationRoute::Comsol;
      if (config.LoraWanNetwork == "Fastnet") return RegistrationRoute::Fastnet;
      return RegistrationRoute::None;
    case kSigfox:
      // Any value other than "v2", the empty one included, selects version 1.
      return config.SigfoxVersion == "v2" ? RegistrationRoute::SigfoxV2
                                          : RegistrationRoute::SigfoxV1;
    case kComsol:
      return RegistrationRoute::Comsol;
    default:
      return RegistrationRoute::Unknown;
  }
}

void getDeviceRegisterList(const GatewayContext& context) {
  getDeviceRegisterList(context, processDeviceNetworks());
}

void getDeviceRegisterList(const GatewayContext& context, DeviceNetworks& networks) {
  const std::optional<std::vector<DeviceRegisterStruct>> devices = fetchPendingDevices(
      context,
      {.path = kPendingRegistrationPath,
       .module = kModule,
       .checkingMessage = "Checking for new deivces to register...",
       .failureFormat = "Could not retrieve pending registration requests from Orvan. [{}]"});
  if (!devices) return;
  LOG_INFO()
      .str("module", kModule)
      .msg(fmt::format("We have [{}] devices(s) to register on Orvan.", devices->size()));

  for (const DeviceRegisterStruct& device : *devices) {
    LOG_INFO()
        .str("module", kModule)
        .msg(fmt::format("Handle device registration. EUID: [{}], device type [{}]", device.Euid,
                         device.DeviceType));
    // There is no default case, so a route added to the enum does nothing here until it gets a
    // case of its own.
    switch (registrationRouteFor(context.config, device.DeviceCommunication)) {
      case RegistrationRoute::PellWick:
        registerPellwickDevice(context, device);
        break;
      case RegistrationRoute::Fastnet:
        registerLoRaDevice(context, networks.fastnetBase, device);
        break;
      case RegistrationRoute::Comsol:
        registerComsolDevice(context, networks.comsolToken, device);
        break;
      case RegistrationRoute::SigfoxV1:
        registerSigfoxDevice(context, device);
        break;
      case RegistrationRoute::SigfoxV2:
        registerSigfoxV2Device(context, device);
        break;
      case RegistrationRoute::None:
        break;
      case RegistrationRoute::Unknown:
        LOG_WARN()
            .str("module", kModule)
            .msg(fmt::format("Unknown device type: [{}] for EUID: [{}]", device.DeviceType,
                             device.Euid));
        break;
    }
  }
}

ConfirmationExchange postDeviceConfirmation(const GatewayContext& context, std::string_view path,
                                            std::int64_t deviceId) {
  ConfirmationExchange sent;
  const json::EncodeResult body = json::encode(ResponseStruct{deviceId});
  if (!body) {
    // result keeps its default value on this path, so a caller has to test encodeError before it
    // reads result.
    sent.encodeError = body.error;
    return sent;
  }
  sent.request.method = "POST";
  // Joined as plain text: the paths begin with "/", so an OrvanURL that ends in one would yield
  // "//orvanservice".
  sent.request.url = context.config.OrvanURL + std::string(path);
  sent.request.headers = {{"Authorization", generateOrvanHeader(context.config)},
                          {"Content-Type", "application/json"},
                          {"Cache-Control", "no-cache "}};
  sent.request.body = body.text;
  // The request was filled inside `sent`, so the caller still has it afterwards for the text
  // exchangeFailure makes.
  sent.result = context.clients.newClient()->perform(sent.request);
  return sent;
}

void sendSuccessfulRegistration(const GatewayContext& context, std::int64_t deviceId) {
  const ConfirmationExchange sent = postDeviceConfirmation(context, kRegisteredPath, deviceId);
  if (sent.encodeError) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not marshal Orvan registration request. |{}|", *sent.encodeError));
    return;
  }
  if (!sent.result.answered()) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not send SuccessfulRegistration message to orvan server. [{}]",
                         exchangeFailure(sent.request, sent.result)));
    return;
  }
  // The whole status text is compared, so "201 Created" gets the error wording too. Both outcomes
  // are debug records and nothing is returned, so the handler does not learn whether the platform
  // took the confirmation.
  const std::string status = statusText(sent.result);
  LOG_DEBUG()
      .str("module", kModule)
      .msg(status == "200 OK" ? "Success sending SuccessfulRegistration message to orvan server..."
                              : "Error sending SuccessfulRegistration message to orvan server...");
  LOG_DEBUG().str("module", kModule).msg(fmt::format("Response status [{}]", status));
  LOG_DEBUG()
      .str("module", kModule)
      .msg(fmt::format("Response body [{}]", maskKeyMembers(sent.result.body)));
}

void registerPellwickDevice(const GatewayContext& context, const DeviceRegisterStruct& device) {
  LOG_DEBUG()
      .str("module", kModule)
      .msg(fmt::format("Register new PellWick device. [{}]", json::v(device)));
  sendSuccessfulRegistration(context, device.DeviceID);
}

std::optional<std::string> loraDeviceName(const Configuration& config,
                                          const DeviceRegisterStruct& device) {
  // size() is unsigned: for a one-character EUID, size() - 2 would wrap round to a huge position
  // and substr would throw std::out_of_range.
  if (device.Euid.size() < 2) {
    LOG_ERROR()
        .str("module", kModule)
        .num("deviceID", device.DeviceID)
        .msg(fmt::format(
            "Could not register LoRa device [{}]: its EUID [{}] is shorter than two characters.",
            device.DeviceID, device.Euid));
    return std::nullopt;
  }
  // With DeviceName "node" and EUID "1A2B31", substr starts at 6 - 2 = 4 and the name is
  // "node_31". Devices whose EUIDs end alike get the same name.
  return config.DeviceName + "_" + device.Euid.substr(device.Euid.size() - 2);
}

std::string fastnetMotesUrl(std::string_view fastnetBase, const Configuration& config) {
  return std::string(fastnetBase) + "/rest/2.0/apps/" +
         text::escapePathSegment(config.FastnetAppEui) + "/motes";
}

http::Request fastnetRequest(const Configuration& config, std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", "APIKEY " + config.FastnetAPIKey},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Cache-Control", "no-cache"}};
  return request;
}

std::string fastnetCreationBody(const Configuration& config, const DeviceRegisterStruct& device,
                                std::string_view name) {
  std::string body = "{\n";
  appendFastnetMember(body, "eui", device.Euid, false);
  appendFastnetMember(body, "name", name, false);
  appendFastnetMember(body, "app_key", device.Appkey, false);
  appendFastnetMember(body, "class", config.FastNetClass, false);
  appendFastnetMember(body, "billing_package", config.BillingPackage, true);
  body += "\t}";
  return body;
}

void registerLoRaDevice(const GatewayContext& context, std::string_view fastnetBase,
                        const DeviceRegisterStruct& device) {
  const Configuration& config = context.config;
  const std::optional<std::string> name = loraDeviceName(config, device);
  if (!name) return;
  const std::string url = fastnetMotesUrl(fastnetBase, config);
  // The base can come from the environment, so the URL may hold a password; it is masked for the
  // output while the request keeps the real one.
  printLine({"URL:>", maskUrlPassword(url)});

  http::Request request = fastnetRequest(config, "POST", url);
  request.body = fastnetCreationBody(config, device, *name);
  const http::Result result = context.clients.newClient()->perform(request);
  if (!result.answered()) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not register device [{}] with Fastnet [{}]", device.Euid,
                         exchangeFailure(request, result)));
    return;
  }
  printReplyTrace("registerLoRaDevice", result);
  // Other 2xx answers count as failures here, unlike in registerSigfoxDevice, which takes 200 to
  // 299.
  if (result.status == 201) {
    sendSuccessfulRegistration(context, device.DeviceID);
  } else {
    printLine({"Could not add new device to Fastnet"});
  }
}

}  // namespace gateway
