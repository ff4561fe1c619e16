#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/codec.h"
#include "gateway/configuration.h"
#include "gateway/gateway_context.h"
#include "gateway/platform_records.h"

// Registration of LoRa devices on Comsol's ThingPark: a client-credentials access token kept for
// the process, and device creation with over-the-air activation.
namespace gateway {

inline constexpr std::string_view kComsolActivationType = "OTAA";
inline constexpr std::string_view kComsolDeviceProfile = "ADRF/DEMO.1";

// The creation body.
struct ComsolDeviceStruct {
  std::string Name;
  std::string Eui;
  std::string ActivationType;
  std::string DeviceProfileID;
  std::string ApplicationEUI;
  std::string ApplicationKey;  // never printed

  json::EncodeResult Marshal() const { return json::encode(*this); }

  static constexpr auto jsonMembers() {
    using C = ComsolDeviceStruct;
    return std::tuple{json::member("name", &C::Name),
                      json::member("EUI", &C::Eui),
                      json::member("activationType", &C::ActivationType),
                      json::member("deviceProfileId", &C::DeviceProfileID),
                      json::member("applicationEUI", &C::ApplicationEUI),
                      json::member("applicationKey", &C::ApplicationKey, json::notPrinted)};
  }
};

// The token reply; only AccessToken is used.
struct ComsolTokenStruct {
  std::int64_t ExpiresIn = 0;
  std::string ClientID;
  std::string CustomerID;
  std::string TokenType;
  std::string AccessToken;  // never printed
  std::string Scope;
  std::string Jti;

  static constexpr auto jsonMembers() {
    using T = ComsolTokenStruct;
    return std::tuple{json::member("expires_in", &T::ExpiresIn),
                      json::member("client_id", &T::ClientID),
                      json::member("customer_id", &T::CustomerID),
                      json::member("token_type", &T::TokenType),
                      json::member("access_token", &T::AccessToken, json::notPrinted),
                      json::member("scope", &T::Scope),
                      json::member("jti", &T::Jti)};
  }
};

json::DecodeResult UnmarshalComsolTokenStruct(std::string_view body, ComsolTokenStruct& out);

// The token request's form: grant_type=client_credentials, the client id (profile "/" login)
// and the secret, each value URL-form-encoded.
std::string comsolTokenForm(const Configuration& config);

// The creation body of `device` named `name`.
ComsolDeviceStruct comsolDeviceFor(const DeviceRegisterStruct& device, std::string name);

// Requests a token through the shared client and keeps its access token in `token`, whatever the
// answer: empty when the reply holds none or the request failed.
void getComsolToken(const GatewayContext& context, std::string& token);

// Creates the device on ThingPark, first asking for a token while `token` is empty; confirmed on
// 201. A 401 empties `token`, so that the next ThingPark device asks for a new one.
void registerComsolDevice(const GatewayContext& context, std::string& token,
                          const DeviceRegisterStruct& device);

}  // namespace gateway
