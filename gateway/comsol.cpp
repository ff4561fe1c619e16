#include "gateway/comsol.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/text/percent.h"
#include "gateway/orvan_client.h"
#include "gateway/register.h"
#include "gateway/stdout_trace.h"

namespace gateway {
namespace {

constexpr std::string_view kModule = "register";

}  // namespace

// A failed decode can leave `out` partly filled, with members that were read before or beside the
// bad one.
json::DecodeResult UnmarshalComsolTokenStruct(std::string_view body, ComsolTokenStruct& out) {
  return json::decode(body, out);
}

// Profile and login are joined before escaping, so the slash between them is escaped too: "prof"
// and "login" give "prof%2Flogin". Left unescaped, an "&" or "=" in the secret would be read as
// the start of another field or value.
std::string comsolTokenForm(const Configuration& config) {
  const std::string clientId = config.ComsolThingParkProfile + "/" + config.ComsolThingParkLogin;
  return "grant_type=client_credentials&client_id=" + text::escapeQueryValue(clientId) +
         "&client_secret=" + text::escapeQueryValue(config.ComsolThingParkSecret);
}

// Values are copied unchecked, so an empty application EUI or key is sent as an empty string.
ComsolDeviceStruct comsolDeviceFor(const DeviceRegisterStruct& device, std::string name) {
  return ComsolDeviceStruct{.Name = std::move(name),
                            .Eui = device.Euid,
                            .ActivationType = std::string(kComsolActivationType),
                            .DeviceProfileID = std::string(kComsolDeviceProfile),
                            .ApplicationEUI = device.Appid,
                            .ApplicationKey = device.Appkey};
}

void getComsolToken(const GatewayContext& context, std::string& token) {
  http::Request request;
  request.method = "POST";
  request.url = context.config.ComsolTokenURL;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"},
                     {"Cache-Control", "no-cache"}};
  request.body = comsolTokenForm(context.config);
  const http::Result result = context.sharedClient.perform(request);
  if (!result.answered()) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not request a ThingPark access token. [{}]",
                         exchangeFailure(request, result)));
    // Clearing makes the next device ask again instead of finding a leftover value.
    token.clear();
    return;
  }
  // The reply is described without its body, which holds the token.
  printLine({"getComsolToken - response:", fmt::format("{{{} HTTP/1.1 {}}}", statusText(result),
                                                       formatHeaderMap(result.headers))});
  // Neither the status nor the decode result is checked. When the body is not JSON, `AccessToken`
  // keeps its initial empty string, which then means "no token" to the next registration.
  ComsolTokenStruct reply;
  UnmarshalComsolTokenStruct(result.body, reply);
  token = reply.AccessToken;
}

// The token is read and written without a lock, so calls that share one must not overlap.
void registerComsolDevice(const GatewayContext& context, std::string& token,
                          const DeviceRegisterStruct& device) {
  // Comes first so that a device that cannot be named costs no request, not even one for a token.
  std::optional<std::string> name = loraDeviceName(context.config, device);
  if (!name) return;
  // The creation goes ahead even if this leaves the token empty. It is then sent with a bare
  // "Bearer " and not confirmed unless the answer is 201.
  if (token.empty()) getComsolToken(context, token);

  const std::string url = context.config.ComsolURL + "/devices";
  printLine({"Comsol URL:>", maskUrlPassword(url)});
  const json::EncodeResult body = comsolDeviceFor(device, std::move(*name)).Marshal();
  if (!body) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not marshal ThingPark registration request. |{}|", *body.error));
    return;
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + token},
                     {"Cache-Control", "no-cache"}};
  request.body = body.text;
  const http::Result result = context.clients.newClient()->perform(request);
  if (!result.answered()) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not register device [{}] with ThingPark [{}]", device.Euid,
                         exchangeFailure(request, result)));
    return;
  }
  printLine({});
  printReplyTrace("registerComsolDevice", result);
  // Other statuses, such as 200 or 409, are only traced: no confirmation, no log record, and the
  // token is kept. The device refused with 401 is not retried here.
  if (result.status == 201) {
    sendSuccessfulRegistration(context, device.DeviceID);
  } else if (result.status == 401) {
    // An expired or revoked token would refuse every later creation until a restart.
    token.clear();
    LOG_WARN()
        .str("module", kModule)
        .msg("ThingPark refused the access token. A new one is requested for the next device.");
  }
}

}  // namespace gateway
