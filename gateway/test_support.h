#pragma once

// Shared pieces of the gateway's unit tests: captured log records and a context that reaches the
// fake platform and the fake Sigfox on loopback.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "gateway/configuration.h"
#include "gateway/gateway_context.h"
#include "gateway/orvan_client.h"

namespace gateway::testing {

// Collects every record as parsed JSON while it lives; the level is debug unless given.
class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Debug) {
    logging::resetForTesting();
    logging::configure(level, logging::Form::Json,
                       level == logging::Level::Debug ? "" : "orvan-vezo");
    logging::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    logging::setSinkForTesting(nullptr);
    logging::resetForTesting();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> parsed;
    for (const std::string& line : lines()) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }
  // Messages of the records at `level` (every level when empty), in order.
  std::vector<std::string> messages(std::string_view level = "") const {
    std::vector<std::string> found;
    for (const nlohmann::json& record : records()) {
      if (!level.empty() && record.value("level", "") != level) continue;
      found.push_back(record.value("message", ""));
    }
    return found;
  }
  // The first record whose message is `message`, or null.
  nlohmann::json find(std::string_view message) const {
    for (const nlohmann::json& record : records()) {
      if (record.value("message", "") == message) return record;
    }
    return nullptr;
  }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const std::string& text : messages()) n += text == message ? 1 : 0;
    return n;
  }
  // Whether any line holds `text`.
  bool contains(std::string_view text) const {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A context over `config` with default clients, a recorded (not slept) retry pause and a fixed
// clock.
class TestContext {
 public:
  static constexpr std::int64_t kNow = 1700000000;

  explicit TestContext(Configuration config)
      : config_(std::move(config)),
        shared_(NewDefaultClient()),
        context_{.config = config_, .sharedClient = *shared_, .clients = clients_} {
    context_.pause = [this](std::chrono::milliseconds duration) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(duration);
    };
    context_.unixSeconds = [] { return kNow; };
  }
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  const GatewayContext& get() const { return context_; }
  GatewayContext& mutableContext() { return context_; }
  Configuration& config() { return config_; }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  Configuration config_;
  std::unique_ptr<IHttpClient> shared_;
  DefaultClientFactory clients_;
  GatewayContext context_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// Settings that point at the fakes.
inline Configuration fakeConfiguration(const std::string& orvanUrl, const std::string& sigfoxUrl) {
  Configuration config;
  config.OrvanURL = orvanUrl;
  config.OrvanUsername = "orvan-user";
  config.OrvanPassword = "orvan-pass";
  config.SigfoxURL = sigfoxUrl;
  config.SigfoxUsername = "sigfox-user";
  config.SigfoxPassword = "sigfox-pass";
  config.SigfoxRoute = "/sigfox/error";
  config.SigfoxDataRoute = "/sigfox/data";
  config.DigitalInputs = {DigitalInput{1, "L1", std::nullopt}, DigitalInput{2, "L2", true},
                          DigitalInput{3, "L3", std::nullopt}};
  return config;
}

}  // namespace gateway::testing
