#pragma once

// The fixture of the registration and deletion unit tests: the fake platform, Sigfox, Fastnet and
// ThingPark on loopback, a context that reaches them, captured log records and standard output.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/register.h"
#include "gateway/test_support.h"
#include "tests/fakes/fake_fastnet.h"
#include "tests/fakes/fake_platform_iot.h"
#include "tests/fakes/fake_sigfox.h"
#include "tests/fakes/fake_thingpark.h"
#include "tests/fakes/loopback_ports.h"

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
    return fakes::pendingDevice(id, communication, std::move(euid));
  }

  // The device as the gateway reads it from a pending list.
  static DeviceRegisterStruct record(const fakes::PlatformDevice& device) {
    DeviceRegisterStruct out;
    const json::DecodeResult decoded = json::decode(device.toJson().dump(), out);
    EXPECT_TRUE(decoded.ok()) << decoded.message();
    return out;
  }

  std::vector<std::int64_t> registrations() const {
    return platform_.confirmedIds(kRegisteredPath);
  }

  // Expects one request for the pending list at `path`: a GET with the platform's headers.
  void expectOneListRequest(std::string_view path) {
    const std::vector<fakes::RecordedRequest> lists = platform_.requestsTo(path);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].method, "GET");
    EXPECT_EQ(lists[0].header("Authorization"), generateOrvanHeader(context_.config()));
    EXPECT_EQ(lists[0].header("Accept"), "application/json");
    EXPECT_EQ(lists[0].header("Cache-Control"), "no-cache");
  }

  // Expects the headers of every request to Fastnet: its API key and JSON without caching.
  static void expectFastnetHeaders(const fakes::RecordedRequest& request) {
    EXPECT_EQ(request.header("Authorization"), std::string("APIKEY ") + kFastnetApiKey);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  }

  // How often standard output shows `text`.
  std::size_t printed(std::string_view text) { return fakes::occurrences(stdoutText(), text); }

  // Whether any captured record or standard-output line shows `text`.
  bool shown(std::string_view text) {
    return log_.contains(text) || stdoutText().find(text) != std::string::npos;
  }

  // A URL whose port refuses every connection for the whole test.
  std::string unreachableUrl() const { return refusing_.url(); }

  LogCapture log_;
  fakes::RefusingPort refusing_;
  fakes::FakePlatformIot platform_;
  fakes::FakeSigfox sigfox_;
  fakes::FakeFastnet fastnet_;
  fakes::FakeThingPark thingpark_;
  TestContext context_;
  DeviceNetworks networks_;
  std::optional<std::string> stdout_;
};

}  // namespace gateway::testing
