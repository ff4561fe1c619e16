#pragma once

// The gateway under fault and security tests: the real orvan-vezo with its passes back to back
// (paced by the platform's device page) against the fake platform, Sigfox and Fastnet. The
// platform lists one registered Sigfox device whose messages each pass fetches, one that calls
// back, and one LoRa device waiting to be registered at Fastnet. Sigfox and Fastnet can sit behind
// doors that refuse connections. At the end of every test everything the gateway wrote is
// searched for the run's secrets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_fastnet.h"
#include "tests/faults/ping_watch.h"
#include "tests/faults/secret_scan.h"
#include "tests/faults/switchable_door.h"
#include "tests/gateway/e2e_fixture.h"

namespace faults {

using fakes::Answer;
using fakes::PlatformDevice;

inline constexpr const char* kCallbackSecret = "callback-s3cret-41";
inline constexpr const char* kFastnetApiKey = "fastnet-api-k3y-07";
inline constexpr const char* kThingParkSecret = "thingpark-s3cret-11";
inline constexpr const char* kPolledPac = "PAC-s3cret-42";
// The registered device whose messages each pass fetches, the one that calls back, and the LoRa
// device waiting to be registered at Fastnet.
inline constexpr const char* kPolled = "1A2B";
inline constexpr const char* kCalling = "CB01";
inline constexpr std::int64_t kLoRaId = 7;
inline constexpr const char* kLoRaEui = "0004A30B001C0507";
inline constexpr std::string_view kHandled =
    R"({"message":"callback handled successfully","code":"SUCCESS"})";

class GatewayTest : public gateway_e2e::GatewayE2E {
 protected:
  GatewayTest() : sigfoxDoor_(sigfox_.peer().port()), fastnetDoor_(fastnet_.peer().port()) {
    settings_["PollFreqMinute"] = -1;  // passes back to back; the device page paces them
    settings_["SigfoxCallbackSecret"] = kCallbackSecret;
    settings_["DeviceName"] = "dev";
    settings_["BillingPackage"] = "basic-pack";
    settings_["FastNetClass"] = "A";
    settings_["LoraWanNetwork"] = "Fastnet";
    settings_["FastnetAppEui"] = "70B3D57ED0000001";
    settings_["FastnetAPIKey"] = kFastnetApiKey;
    settings_["ComsolThingParkSecret"] = kThingParkSecret;
    environment_["ORVAN_VEZO_FASTNET_BASE_URL"] = fastnet_.url();

    const PlatformDevice polled = device(42, kPolled, kPolledPac);
    platform_.setRegisteredDevices({polled, device(11, kCalling, "")});
    Answer page{200, fakes::platformEnvelope(fakes::platformPage({polled}, 1000, 0))};
    page.delay = std::chrono::milliseconds(200);
    platform_.setDevicePageAnswers({page});
    PlatformDevice lora = fakes::pendingDevice(kLoRaId, 2, kLoRaEui);
    lora.registered = false;
    platform_.setPendingRegistrations({lora});
  }

  void TearDown() override {
    if (gateway_) {
      gateway_->kill();
      const std::string written = gateway_->standardOutput() + gateway_->standardError();
      EXPECT_THAT(secretsIn(written, secrets()), ::testing::IsEmpty());
    }
    GatewayE2E::TearDown();
  }

  static std::vector<std::string> secrets() {
    return {gateway_e2e::kOrvanPassword,
            gateway_e2e::kSigfoxPassword,
            std::string(gateway_e2e::kOrvanAuthorization).substr(6),
            std::string(gateway_e2e::kSigfoxAuthorization).substr(6),
            kCallbackSecret,
            kFastnetApiKey,
            kThingParkSecret,
            kPolledPac,
            "secret-appkey-",
            "secret-pac-"};
  }

  // A data callback of the calling device, answered 201 when the listener works.
  Probe dataCallback() const {
    const std::string body = R"({"device":"CB01","data":"000511","time":1700000000,"snr":"2"})";
    const std::string request =
        "POST /sigfox/data HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
        std::string(kCallbackSecret) +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    return httpExchangeProbe(listenPort_, request, 201, std::string(kHandled));
  }

  // The frames the platform took of `serial`.
  std::size_t framesOf(const std::string& serial) const {
    const std::vector<std::string> frames = platform_.frames();
    return static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [&](const std::string& frame) {
          return frame.find("\"serial\":\"" + serial + "\"") != std::string::npos;
        }));
  }
  std::size_t loRaConfirmations() const {
    const std::vector<std::int64_t> ids =
        platform_.confirmedIds(fakes::FakePlatformIot::kRegisteredPath);
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), kLoRaId));
  }

  // Sigfox's page with one message of the polled device, and Fastnet's creation of the LoRa
  // device, `delay` late.
  void answerRight(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    const fakes::SigfoxMessage message{kPolled, 1700000000, "000511", 5, "3"};
    const nlohmann::json page{{"data", {message.toJson()}}, {"paging", {{"next", ""}}}};
    Answer messages{200, page.dump()};
    messages.delay = delay;
    sigfox_.setMessageAnswers(kPolled, {messages});
    Answer created{201, R"({"eui":"0004A30B001C0507","id":1})"};
    created.delay = delay;
    fastnet_.setCreationAnswer(created);
  }

  void healNetworks() {
    answerRight();
    sigfox_.peer().release();
    fastnet_.peer().release();
    sigfoxDoor_.open();
    fastnetDoor_.open();
  }

  fakes::FakeFastnet fastnet_;
  SwitchableDoor sigfoxDoor_;
  SwitchableDoor fastnetDoor_;
};

}  // namespace faults
