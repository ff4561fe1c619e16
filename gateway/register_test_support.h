#pragma once

// The fixture of the registration and deletion unit tests: the fake platform, Sigfox, Fastnet and
// ThingPark on loopback, a context that reaches them, captured log records and standard output.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/register.h"
#include "gateway/test_support.h"
#include "tests/fakes/fake_fastnet.h"
#include "tests/fakes/fake_platform_iot.h"
#include "tests/fakes/fake_sigfox.h"
#include "tests/fakes/fake_thingpark.h"

namespace gateway::testing {

inline constexpr const char* kFastnetAppEui = "70B3D57ED0000001";
inline constexpr const char* kFastnetApiKey = "fastnet-api-key-9";
inline constexpr const char* kThingParkSecret = "tp&secret+=/9";

class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : context_(configuration()) {
    context_.mutableContext().sigfoxV1Base = sigfox_.url();
    networks_.fastnetBase = fastnet_.url();
    ::testing::internal::CaptureStdout();
  }
  ~RegistrationTest() override { stdoutText(); }

  Configuration configuration() const {
    Configuration config = fakeConfiguration(platform_.url(), sigfox_.url());
    config.DeviceName = "dev";
    config.BillingPackage = "basic-pack";
    config.FastNetClass = "A";
    config.DeviceTypeID = "5f1e";
    config.ProductCertificate = "P_0004_AB12_01";
    config.SifgoxPrefix = "orvan";
    config.ComsolURL = thingpark_.deviceApiUrl();
    config.ComsolTokenURL = thingpark_.tokenUrl();
    config.ComsolThingParkProfile = "orvan-profile";
    config.ComsolThingParkLogin = "gateway@orvan";
    config.ComsolThingParkSecret = kThingParkSecret;
    config.LoraWanNetwork = "Fastnet";
    config.FastnetAppEui = kFastnetAppEui;
    config.FastnetAPIKey = kFastnetApiKey;
    return config;
  }

  // Standard output since the test began; capturing ends with the first call.
  const std::string& stdoutText() {
    if (!stdout_) stdout_ = ::testing::internal::GetCapturedStdout();
    return *stdout_;
  }

  static fakes::PlatformDevice device(std::int64_t id, std::int64_t communication,
                                      std::string euid) {
    fakes::PlatformDevice d;
    d.id = id;
    d.communication = communication;
    d.type = 10 + communication;
    d.euid = std::move(euid);
    d.appid = "app-" + std::to_string(id);
    d.appkey = "secret-appkey-" + std::to_string(id);
    d.pac = "secret-pac-" + std::to_string(id);
    return d;
  }

  // The device as the gateway reads it from a pending list.
  static DeviceRegisterStruct record(const fakes::PlatformDevice& device) {
    DeviceRegisterStruct out;
    const json::DecodeResult decoded = json::decode(device.toJson().dump(), out);
    EXPECT_TRUE(decoded.ok()) << decoded.message();
    return out;
  }

  // The device identifiers the platform was told of on `path`, in order.
  std::vector<std::int64_t> confirmed(std::string_view path) const {
    std::vector<std::int64_t> ids;
    for (const fakes::RecordedRequest& request : platform_.requestsTo(path)) {
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      ids.push_back(body.is_object() ? body.value("DeviceId", std::int64_t{-1}) : -1);
    }
    return ids;
  }
  std::vector<std::int64_t> registrations() const { return confirmed(kRegisteredPath); }

  // Whether any captured record or standard-output line shows `text`.
  bool shown(std::string_view text) {
    return log_.contains(text) || stdoutText().find(text) != std::string::npos;
  }

  static std::string unreachableUrl() {
    return "http://127.0.0.1:" + std::to_string(fakes::unusedLoopbackPort());
  }

  LogCapture log_;
  fakes::FakePlatformIot platform_;
  fakes::FakeSigfox sigfox_;
  fakes::FakeFastnet fastnet_;
  fakes::FakeThingPark thingpark_;
  TestContext context_;
  DeviceNetworks networks_;
  std::optional<std::string> stdout_;
};

}  // namespace gateway::testing
