#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.h"
#include "gateway/configuration.h"
#include "gateway/gateway_context.h"
#include "gateway/platform_records.h"

// The second step of every poll pass: the platform's devices waiting to be registered, each
// registered with its network (PellWick needs none, LoRa goes to Fastnet or ThingPark, Sigfox to
// its version 1 or 2 interface) and every success confirmed to the platform.
namespace gateway {

inline constexpr std::string_view kPendingRegistrationPath = "/orvanservice/iot/register";
inline constexpr std::string_view kRegisteredPath = "/orvanservice/iot/registered";

// Communication kinds of DeviceRegisterStruct::DeviceCommunication.
inline constexpr std::int64_t kPellWick = 1;
inline constexpr std::int64_t kLoRa = 2;
inline constexpr std::int64_t kSigfox = 3;
inline constexpr std::int64_t kComsol = 4;

// Built-in base of Fastnet's LoRa REST interface; ORVAN_VEZO_FASTNET_BASE_URL, when set and not
// empty, replaces it.
inline constexpr std::string_view kFastnetBaseUrl = "https://api.fastnet.io";
std::string fastnetBaseUrl(const EnvironmentLookup& lookup = processEnvironment);

// What registration and deletion keep for the life of the process beside the context. Used on the
// poll thread only.
struct DeviceNetworks {
  std::string fastnetBase = std::string(kFastnetBaseUrl);
  // The ThingPark access token: empty until the first ThingPark registration asks for one, and
  // emptied again when ThingPark refuses it.
  std::string comsolToken;
};
// The running gateway's one instance; its Fastnet base is read from the environment on first use.
DeviceNetworks& processDeviceNetworks();

// One registration step of the poll pass. The first form keeps its state in
// processDeviceNetworks().
void getDeviceRegisterList(const GatewayContext& context);
void getDeviceRegisterList(const GatewayContext& context, DeviceNetworks& networks);

// Decodes a pending list; its Devices stay absent when "result" is missing or null.
json::DecodeResult UnmarshalResultStruct(std::string_view body, ResultStruct& out);

// Fetches a pending list (registrations or deletions) from the platform through the shared
// client, with the records the two steps share; nullopt ends the step: the request failed (logged
// with `failureFormat`, which holds one "{}" for the error), or the body did not decode or had no
// "result" (not logged).
struct PendingListRequest {
  std::string_view path;
  std::string_view module;
  std::string_view checkingMessage;
  std::string_view failureFormat;
};
std::optional<std::vector<DeviceRegisterStruct>> fetchPendingDevices(
    const GatewayContext& context, const PendingListRequest& list);

// Which handler a pending device goes to, by its communication kind and the configuration.
enum class RegistrationRoute {
  PellWick,  // confirmed at once
  Fastnet,   // registerLoRaDevice
  Comsol,    // registerComsolDevice
  SigfoxV1,  // registerSigfoxDevice
  SigfoxV2,  // registerSigfoxV2Device
  None,      // a LoRa device while LoraWanNetwork names neither network: nothing, no record
  Unknown,   // a kind outside 1 to 4: a warning
};
RegistrationRoute registrationRouteFor(const Configuration& config, std::int64_t communication);

// One confirmation posted to the platform: the request as sent and its result. When
// {"DeviceId": id} could not be encoded nothing was sent and `encodeError` says why.
struct ConfirmationExchange {
  std::optional<std::string> encodeError;
  http::Request request;
  http::Result result;
};
// Posts {"DeviceId": id} to `path` below OrvanURL through a client with default settings, with the
// platform's Authorization, "Content-Type" "application/json" and "Cache-Control" "no-cache " (the
// blank is sent as it always was). The registration and deletion confirmations both go through it.
ConfirmationExchange postDeviceConfirmation(const GatewayContext& context, std::string_view path,
                                            std::int64_t deviceId);

// Posts {"DeviceId": id} to the platform's registration confirmation through a client with default
// settings.
void sendSuccessfulRegistration(const GatewayContext& context, std::int64_t deviceId);

// Confirms a PellWick device at once; it needs no network call.
void registerPellwickDevice(const GatewayContext& context, const DeviceRegisterStruct& device);

// The motes of the configured application below `fastnetBase`:
// "<base>/rest/2.0/apps/<FastnetAppEui>/motes", the EUI escaped as a path segment.
std::string fastnetMotesUrl(std::string_view fastnetBase, const Configuration& config);
// A request to Fastnet with its API key, JSON "Accept" and "Content-Type", and "Cache-Control"
// "no-cache": the mote creations and deletions.
http::Request fastnetRequest(const Configuration& config, std::string method, std::string url);

// Creates the device at Fastnet below `fastnetBase`; confirmed when Fastnet answers 201.
void registerLoRaDevice(const GatewayContext& context, std::string_view fastnetBase,
                        const DeviceRegisterStruct& device);

// The name of a LoRa device: DeviceName, "_" and the last two characters of its EUID; nullopt
// (after an error record naming the device) when the EUID is shorter than two characters.
std::optional<std::string> loraDeviceName(const Configuration& config,
                                          const DeviceRegisterStruct& device);

// Fastnet's creation body: seven hand-laid lines (no line feed after the last), the values in
// JSON string form.
std::string fastnetCreationBody(const Configuration& config, const DeviceRegisterStruct& device,
                                std::string_view name);

}  // namespace gateway
