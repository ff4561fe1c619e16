#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "gateway/configuration.h"
#include "gateway/orvan_client.h"

// What every step of a poll pass and every callback reaches the outside through. Made once at
// start; everything it refers to is complete before the listener starts and only read afterwards.
namespace gateway {

// Built-in base of Sigfox's version 1 interface; ORVAN_VEZO_SIGFOX_V1_BASE_URL, when set and not
// empty, replaces it.
inline constexpr std::string_view kSigfoxV1BaseUrl = "https://backend.sigfox.com";
std::string sigfoxV1BaseUrl(const EnvironmentLookup& lookup = processEnvironment);

struct GatewayContext {
  const Configuration& config;
  // Platform lists and device queries, Sigfox message pages, sequence-number releases and the
  // ThingPark token request; the proxy option applies to it.
  IHttpClient& sharedClient;
  // Clients with default settings, whatever the proxy option says: frame uploads, confirmations,
  // device creations and deletions.
  IClientFactory& clients;
  std::string sigfoxV1Base = std::string(kSigfoxV1BaseUrl);
  // The pause between attempts of a Sigfox message page; tests shorten it.
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
  };
  // The current time in whole Unix seconds.
  std::function<std::int64_t()> unixSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

}  // namespace gateway
