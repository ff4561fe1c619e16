#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server/test_client.h"
#include "tests/fakes/fake_platform_iot.h"
#include "tests/fakes/fake_sigfox.h"
#include "tests/fakes/loopback_ports.h"
#include "tests/gateway/gateway_process.h"

namespace gateway_e2e {

inline constexpr const char* kBinary = ORVAN_VEZO_BIN;
inline constexpr const char* kOrvanUser = "orvan-user";
inline constexpr const char* kOrvanPassword = "orvan-pa55word";
inline constexpr const char* kSigfoxUser = "sigfox-user";
inline constexpr const char* kSigfoxPassword = "sigfox-pa55word";
// "Basic " and the Base64 of "orvan-user:orvan-pa55word" / "sigfox-user:sigfox-pa55word".
inline constexpr const char* kOrvanAuthorization = "Basic b3J2YW4tdXNlcjpvcnZhbi1wYTU1d29yZA==";
inline constexpr const char* kSigfoxAuthorization = "Basic c2lnZm94LXVzZXI6c2lnZm94LXBhNTV3b3Jk";
// The listener's address in every run: the system picks the port, waitForListener() reads it back.
inline constexpr const char* kAnyLoopbackPort = "127.0.0.1:0";

// One gateway run against a fake platform and a fake Sigfox, with its settings file in a
// temporary directory. The child is killed when the test ends; its output is printed when the
// test failed.
class GatewayE2E : public ::testing::Test {
 protected:
  GatewayE2E() {
    settings_ = {
        {"OrvanURL", platform_.url()},
        {"OrvanUsername", kOrvanUser},
        {"OrvanPassword", kOrvanPassword},
        {"SigfoxURL", sigfox_.url()},
        {"SigfoxUsername", kSigfoxUser},
        {"SigfoxPassword", kSigfoxPassword},
        {"IOTPort", kAnyLoopbackPort},
        {"SigfoxRoute", "/sigfox/error"},
        {"SigfoxDataRoute", "/sigfox/data"},
        {"PollFreqMinute", 1},
        {"DigitalInputs",
         {{{"ID", 1}, {"Label", "L1"}},
          {{"ID", 2}, {"Label", "L2"}, {"Invert", true}},
          {{"ID", 3}, {"Label", "L3"}}}},
    };
    environment_["ORVAN_VEZO_SIGFOX_V1_BASE_URL"] = sigfox_.url();
  }

  void TearDown() override {
    if (gateway_) {
      gateway_->kill();
      if (HasFailure()) {
        std::cerr << "---- gateway standard error ----\n"
                  << gateway_->standardError() << "---- gateway standard output ----\n"
                  << gateway_->standardOutput() << "----\n";
      }
    }
  }

  // Writes the settings as JSON and starts the gateway with them and `extra` options.
  GatewayProcess& start(std::vector<std::string> extra = {"-level", "debug", "-format", "json"},
                        Capture capture = Capture::Files) {
    const std::string config = dir_.write("config.json", settings_.dump(2));
    std::vector<std::string> arguments{"-config", config};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return startWith(arguments, capture);
  }

  GatewayProcess& startWith(std::vector<std::string> arguments, Capture capture = Capture::Files) {
    gateway_ =
        std::make_unique<GatewayProcess>(kBinary, std::move(arguments), environment_, capture);
    return *gateway_;
  }

  // Waits until the running gateway listens, takes its port into listenPort_ and waits until the
  // listener accepts connections.
  bool waitForListener() {
    if (!gateway_) return false;
    const auto port = fakes::waitForListeningPort(gateway_->pid(), std::chrono::seconds(20));
    if (!port) return false;
    listenPort_ = *port;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      try {
        server::testing::RawConnection probe(listenPort_);
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return false;
  }

  // Sends one callback and reads its answer.
  std::optional<server::testing::RawResponse> post(std::string_view path, std::string_view body,
                                                   std::string_view authorization = "") {
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) request += "Authorization: " + std::string(authorization) + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + std::string(body);
    return server::testing::exchange(listenPort_, request);
  }

  static fakes::PlatformDevice device(std::int64_t id, std::string euid, std::string pac) {
    return fakes::registeredSigfoxDevice(id, std::move(euid), std::move(pac));
  }

  TempDir dir_;
  fakes::FakePlatformIot platform_;
  fakes::FakeSigfox sigfox_;
  unsigned short listenPort_ = 0;  // the running gateway's, once waitForListener() found it
  nlohmann::json settings_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<GatewayProcess> gateway_;
};

}  // namespace gateway_e2e
