#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "gateway/digital_input.h"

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
  // Limits of the callback listener and of the gateway's exchanges; 0 or less means the default
  // (see fillDefaults and the kDefault constants below).
  std::int64_t BodyLimit = 0;               // largest callback body, bytes; a longer one gets 413
  std::int64_t HeaderTimeoutSeconds = 0;    // a request head must arrive within this time
  std::int64_t BodyTimeoutSeconds = 0;      // longest pause between two reads of a body
  std::int64_t SendTimeoutSeconds = 0;      // longest stall of a write to the client
  std::int64_t IdleTimeoutSeconds = 0;      // a kept-alive connection without a request closes
  std::int64_t StopTimeoutSeconds = 0;      // how long a stop waits for callbacks in progress
  std::int64_t ExchangeTimeoutSeconds = 0;  // overall limit of every outgoing exchange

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
        json::member("SigfoxCallbackSecret", &C::SigfoxCallbackSecret, json::notPrinted),
        json::member("BodyLimit", &C::BodyLimit),
        json::member("HeaderTimeoutSeconds", &C::HeaderTimeoutSeconds),
        json::member("BodyTimeoutSeconds", &C::BodyTimeoutSeconds),
        json::member("SendTimeoutSeconds", &C::SendTimeoutSeconds),
        json::member("IdleTimeoutSeconds", &C::IdleTimeoutSeconds),
        json::member("StopTimeoutSeconds", &C::StopTimeoutSeconds),
        json::member("ExchangeTimeoutSeconds", &C::ExchangeTimeoutSeconds)};
  }
};

inline constexpr std::string_view kDefaultSigfoxDataRoute = "/sigfox/data";

// The defaults of the limits. A callback is a small JSON record, so 1 MiB is far more than any
// needs while a client cannot make the listener hold much; a minute for a head, a body pause or a
// write, as common HTTP servers allow; three minutes before an idle kept-alive connection closes;
// half a minute for callbacks to finish on a stop, which is about what service managers wait
// before they kill; and a minute for a whole exchange, twice the 30 s of connection set-up.
inline constexpr std::int64_t kDefaultBodyLimit = 1024 * 1024;
inline constexpr std::int64_t kDefaultHeaderTimeoutSeconds = 60;
inline constexpr std::int64_t kDefaultBodyTimeoutSeconds = 60;
inline constexpr std::int64_t kDefaultSendTimeoutSeconds = 60;
inline constexpr std::int64_t kDefaultIdleTimeoutSeconds = 180;
inline constexpr std::int64_t kDefaultStopTimeoutSeconds = 30;
inline constexpr std::int64_t kDefaultExchangeTimeoutSeconds = 60;

// A seconds setting as a duration; one longer than a year counts as a year, so that no deadline
// computed from it overflows.
std::chrono::milliseconds settingSeconds(std::int64_t seconds);

// The value of an environment variable, or nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> processEnvironment(const std::string& name);

// Reads the settings file into `out`. The file is read as YAML (JSON is YAML): keys match the
// field names exactly or, failing that, without regard to case; a YAML number or boolean given to
// a text field is taken as its text; unknown keys are ignored. Returns the error's text when the
// file is missing, unreadable, does not parse, or holds a value of the wrong kind for its field. A
// file that does not parse is reported in the syntax its name gives: as JSON when the name ends in
// ".json" (in any case), as YAML otherwise, with the line and column of the fault.
std::optional<std::string> readConfigurationFile(const std::string& path, Configuration& out);

// Overrides every top-level field except DigitalInputs by the environment variable of exactly the
// field's name, when it is set and not empty. A text field takes the value as it is;
// a number field (PollFreqMinute, the limits) only a base-10 integer with an optional sign that
// fits 64 bits.
void applyEnvironmentOverrides(Configuration& config,
                               const EnvironmentLookup& lookup = processEnvironment);

// The file (skipped when `path` is empty), then the environment; nothing is overridden when the
// file fails, whose error text is returned.
std::optional<std::string> loadConfiguration(const std::string& path, Configuration& out,
                                             const EnvironmentLookup& lookup = processEnvironment);

// Logs the configured digital inputs, one info record each, in list order.
void logDigitalInputConfiguration(const Configuration& config);

// A poll period of 0 becomes 1 minute, an empty data-callback route "/sigfox/data", and every
// limit that is 0 or less its default.
void fillDefaults(Configuration& config);

}  // namespace gateway
