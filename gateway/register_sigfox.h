#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "gateway/gateway_context.h"
#include "gateway/platform_records.h"
#include "gateway/sigfox_records.h"

// Registration of Sigfox devices through Sigfox's version 1 interface (below the built-in base)
// and its version 2 interface (below SigfoxURL).
namespace gateway {

// One device of a version 1 bulk creation.
struct IDStruct {
  std::string ID;   // the device's EUID
  std::string Pac;  // its PAC; never printed

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &IDStruct::ID),
                      json::member("pac", &IDStruct::Pac, json::notPrinted)};
  }
};

// The version 1 creation body.
struct NewSigfoxDevice {
  std::string Prefix;
  std::vector<IDStruct> IDS;
  std::string ProductCertificate;

  json::EncodeResult Marshal() const { return json::encode(*this); }

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("prefix", &NewSigfoxDevice::Prefix),
                      json::member("ids", &NewSigfoxDevice::IDS),
                      json::member("productCertificate", &NewSigfoxDevice::ProductCertificate)};
  }
};

struct sigfoxProductCertificate {
  std::string Key;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("key", &sigfoxProductCertificate::Key)};
  }
};

// The version 2 creation body.
struct createSigfoxDevice {
  std::string ID;
  std::string Name;
  bool Activatable = true;
  bool AutoRenewal = true;
  sigfoxProductCertificate Certificate;
  bool Prototype = false;
  std::string DeviceTypeID;
  std::string PAC;  // never printed

  static constexpr auto jsonMembers() {
    using C = createSigfoxDevice;
    return std::tuple{json::member("id", &C::ID),
                      json::member("name", &C::Name),
                      json::member("activable", &C::Activatable),
                      json::member("automaticRenewal", &C::AutoRenewal),
                      json::member("productCertificate", &C::Certificate),
                      json::member("prototype", &C::Prototype),
                      json::member("deviceTypeId", &C::DeviceTypeID),
                      json::member("pac", &C::PAC, json::notPrinted)};
  }
};

// The bodies as the configuration and the device fill them.
NewSigfoxDevice newSigfoxDeviceFor(const Configuration& config, const DeviceRegisterStruct& device);
createSigfoxDevice createSigfoxDeviceFor(const Configuration& config,
                                         const DeviceRegisterStruct& device);

// Whether Sigfox's refusal of a version 2 creation says the device is registered already: status
// 400 with an error item of type "body" on the field "hexId".
bool isAlreadyRegistered(int status, const sigfoxErrorMessage& reply);

// Creates the device through version 1; confirmed when Sigfox answers with a 2xx status.
void registerSigfoxDevice(const GatewayContext& context, const DeviceRegisterStruct& device);

// Creates the device through version 2; confirmed on 201, or when Sigfox says it is registered
// already.
void registerSigfoxV2Device(const GatewayContext& context, const DeviceRegisterStruct& device);

}  // namespace gateway
