#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "gateway/settings.h"

// The gateway's settings: one flat record read from a JSON or YAML file and then overridden from
// the environment, filled once at start and only read afterwards.
namespace gateway {

struct Configuration {
  std::string DeviceName;      // prefix of the names given to LoRa devices
  std::string BillingPackage;  // Fastnet billing package of new devices
  std::string FastNetClass;    // Fastnet device class of new devices
  std::string SigfoxURL;       // base URL of Sigfox's version 2 interface
  std::string SigfoxUsername;  // Basic authentication of every Sigfox call
  std::string SigfoxPassword;
  std::string DeviceTypeID;  // Sigfox device type of new devices
  std::string DeviceID;      // read, not used
  std::string ProductCertificate;
  std::string SifgoxPrefix;  // prefix of the names of new Sigfox devices
  std::string OrvanUsername;
  std::string OrvanPassword;
  std::string OrvanURL;  // base URL to which every platform path is appended
  std::string ComsolURL;
  std::string ComsolTokenURL;
  std::string ComsolThingParkProfile;
  std::string ComsolThingParkLogin;
  std::string ComsolThingParkSecret;
  std::string LoraWanNetwork;  // "Comsol" or "Fastnet"
  std::string FastnetAppEui;
  std::string FastnetAPIKey;
  std::vector<DigitalInput> DigitalInputs;
  std::string DigitalInput1;  // DigitalInput1 to DigitalInput8: read, not used
  std::string DigitalInput2;
  std::string DigitalInput3;
  std::string DigitalInput4;
  std::string DigitalInput5;
  std::string DigitalInput6;
  std::string DigitalInput7;
  std::string DigitalInput8;
  std::string ComsolRoute;          // read, not used
  std::string IOTPort;              // listen address of the callback listener
  std::string SigfoxRoute;          // path of the error callback
  std::string SigfoxDataRoute;      // path of the data callback; default "/sigfox/data"
  std::string SigfoxVersion;        // Sigfox interface version for registration and release
  std::int64_t PollFreqMinute = 0;  // pause of the poll loop; 0 means 1, negative no pause
  // When not empty, every callback must carry "Authorization: Bearer <secret>".
  std::string SigfoxCallbackSecret;

  // Keys are the field names; secrets are never printed.
  static constexpr auto jsonMembers() {
    using C = Configuration;
    return std::tuple{
        json::member("DeviceName", &C::DeviceName),
        json::member("BillingPackage", &C::BillingPackage),
        json::member("FastNetClass", &C::FastNetClass),
        json::member("SigfoxURL", &C::SigfoxURL),
        json::member("SigfoxUsername", &C::SigfoxUsername),
        json::member("SigfoxPassword", &C::SigfoxPassword, json::notPrinted),
        json::member("DeviceTypeID", &C::DeviceTypeID),
        json::member("DeviceID", &C::DeviceID),
        json::member("ProductCertificate", &C::ProductCertificate),
        json::member("SifgoxPrefix", &C::SifgoxPrefix),
        json::member("OrvanUsername", &C::OrvanUsername),
        json::member("OrvanPassword", &C::OrvanPassword, json::notPrinted),
        json::member("OrvanURL", &C::OrvanURL),
        json::member("ComsolURL", &C::ComsolURL),
        json::member("ComsolTokenURL", &C::ComsolTokenURL),
        json::member("ComsolThingParkProfile", &C::ComsolThingParkProfile),
        json::member("ComsolThingParkLogin", &C::ComsolThingParkLogin),
        json::member("ComsolThingParkSecret", &C::ComsolThingParkSecret, json::notPrinted),
        json::member("LoraWanNetwork", &C::LoraWanNetwork),
        json::member("FastnetAppEui", &C::FastnetAppEui),
        json::member("FastnetAPIKey", &C::FastnetAPIKey, json::notPrinted),
        json::member("DigitalInputs", &C::DigitalInputs),
        json::member("DigitalInput1", &C::DigitalInput1),
        json::member("DigitalInput2", &C::DigitalInput2),
        json::member("DigitalInput3", &C::DigitalInput3),
        json::member("DigitalInput4", &C::DigitalInput4),
        json::member("DigitalInput5", &C::DigitalInput5),
        json::member("DigitalInput6", &C::DigitalInput6),
        json::member("DigitalInput7", &C::DigitalInput7),
        json::member("DigitalInput8", &C::DigitalInput8),
        json::member("ComsolRoute", &C::ComsolRoute),
        json::member("IOTPort", &C::IOTPort),
        json::member("SigfoxRoute", &C::SigfoxRoute),
        json::member("SigfoxDataRoute", &C::SigfoxDataRoute),
        json::member("SigfoxVersion", &C::SigfoxVersion),
        json::member("PollFreqMinute", &C::PollFreqMinute),
        json::member("SigfoxCallbackSecret", &C::SigfoxCallbackSecret, json::notPrinted)};
  }
};

inline constexpr std::string_view kDefaultSigfoxDataRoute = "/sigfox/data";

// The value of an environment variable, or nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> processEnvironment(const std::string& name);

// Reads the settings file into `out`. The file is read as YAML (JSON is YAML): keys match the
// field names exactly or, failing that, without regard to case; a YAML number or boolean given to
// a text field is taken as its text; unknown keys are ignored. Returns the error's text when the
// file is missing, unreadable, not YAML, or holds a value of the wrong kind for its field.
std::optional<std::string> readConfigurationFile(const std::string& path, Configuration& out);

// Overrides every top-level field except DigitalInputs by the environment variable of exactly the
// field's name, when it is set and not empty. A text field takes the value as it is;
// PollFreqMinute only a base-10 integer with an optional sign that fits 64 bits.
void applyEnvironmentOverrides(Configuration& config,
                               const EnvironmentLookup& lookup = processEnvironment);

// The file (skipped when `path` is empty), then the environment; nothing is overridden when the
// file fails, whose error text is returned.
std::optional<std::string> loadConfiguration(const std::string& path, Configuration& out,
                                             const EnvironmentLookup& lookup = processEnvironment);

// Logs the configured digital inputs, one info record each, in list order.
void logDigitalInputConfiguration(const Configuration& config);

// A poll period of 0 becomes 1 minute, an empty data-callback route "/sigfox/data".
void fillDefaults(Configuration& config);

}  // namespace gateway
