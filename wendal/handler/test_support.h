#pragma once

// Shared by the tests of the platform clients and the event pipeline: log capture and pools
// pointed at a fake platform.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "strell/basic_authentication.h"
#include "strell/http_service_pool.h"

namespace testsupport {

// One log record as the tests look at it.
struct LogLine {
  std::string level;
  std::string module;  // empty when the record has none
  std::string message;
  nlohmann::json record;

  bool operator==(const LogLine& other) const {
    return level == other.level && module == other.module && message == other.message;
  }
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << "{" << line.level << " [" << line.module << "] " << line.message << "}";
}

inline LogLine logLine(std::string level, std::string module, std::string message) {
  return LogLine{std::move(level), std::move(module), std::move(message), {}};
}

// Collects the JSON log records written while it lives, except the pool's own.
class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Debug) {
    logging::resetForTesting();
    logging::configure(level, logging::Form::Json, level == logging::Level::Debug ? "" : "tolvane");
    logging::setSinkForTesting([this](std::string_view text) {
      nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
      if (!record.is_object()) return;
      const std::string module = record.value("module", "");
      if (module == "http-service-pool") return;
      std::lock_guard guard(mutex_);
      lines_.push_back(LogLine{record.value("level", ""), module, record.value("message", ""),
                               std::move(record)});
    });
  }
  ~LogCapture() {
    logging::setSinkForTesting(nullptr);
    logging::resetForTesting();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

inline constexpr std::string_view kPoolUser = "svc-user";
inline constexpr std::string_view kPoolPassword = "svc-pass";

// A pool on `url` as the key service makes them: the service pool with basic authorisation, the
// login pool without a provider.
inline std::shared_ptr<strell::HttpServicePool> makePool(const std::string& url,
                                                         bool withLogin = true) {
  strell::HttpSettings settings;
  settings.URL = url;
  settings.Username = std::string(kPoolUser);
  settings.Password = std::string(kPoolPassword);
  settings.Max = 2;
  settings.Timeout = std::chrono::seconds(20);
  std::shared_ptr<strell::ILoginProvider> provider;
  if (withLogin) provider = std::make_shared<strell::BasicAuthentication>();
  return strell::CreateHttpServicePool(settings, provider).pool;
}

// A base URL that no request can be built for: every call is answered with the pool's 513.
inline constexpr std::string_view kMalformedUrl = "http://[127.0.0.1";

}  // namespace testsupport
