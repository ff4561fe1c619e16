#include "wendal/common/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/log/log.h"
#include "core/text/duration.h"
#include "core/text/file.h"

namespace common {
namespace {

// A value that does not fit its field; the message names the place and the key.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string place(const YAML::Node& node, std::string_view key) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return std::string(key);
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": " + std::string(key);
}

// Quoted values were written as texts and never stand for a number or a boolean.
bool isQuoted(const YAML::Node& node) {
  return node.Tag() == "!";
}

// The scalar of a present, non-null node; throws when the node is a list or a mapping.
const std::string& scalarOf(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) throw DecodeError(place(node, key) + ": expected a single value");
  return node.Scalar();
}

[[noreturn]] void refuse(const YAML::Node& node, std::string_view key, std::string_view kind,
                         std::string_view detail = {}) {
  std::string message =
      place(node, key) + ": cannot read \"" + node.Scalar() + "\" as " + std::string(kind);
  if (!detail.empty()) message += " (" + std::string(detail) + ")";
  throw DecodeError(message);
}

// Reads the fields of one section; a missing or empty key leaves its field untouched.
class Section {
 public:
  // The section node is copied, never assigned: assigning a missing node throws in yaml-cpp.
  Section(const YAML::Node& root, std::string name) : name_(std::move(name)), node_(root[name_]) {
    if (node_ && !node_.IsNull() && !node_.IsMap()) {
      throw DecodeError(place(node_, name_) + ": expected a mapping of keys");
    }
  }

  void text(const char* key, std::string& field) const {
    const YAML::Node value = lookup(key);
    if (value) field = scalarOf(value, qualified(key));
  }

  void integer(const char* key, std::int64_t& field) const {
    const YAML::Node value = lookup(key);
    if (!value) return;
    scalarOf(value, qualified(key));
    long long number = 0;
    if (isQuoted(value) || !YAML::convert<long long>::decode(value, number)) {
      refuse(value, qualified(key), "an integer");
    }
    field = number;
  }

  void boolean(const char* key, bool& field) const {
    const YAML::Node value = lookup(key);
    if (!value) return;
    scalarOf(value, qualified(key));
    bool flag = false;
    if (isQuoted(value) || !YAML::convert<bool>::decode(value, flag)) {
      refuse(value, qualified(key), "a boolean");
    }
    field = flag;
  }

  // A duration text, or a plain integer counting nanoseconds.
  void duration(const char* key, std::chrono::nanoseconds& field) const {
    const YAML::Node value = lookup(key);
    if (!value) return;
    const std::string& scalar = scalarOf(value, qualified(key));
    long long count = 0;
    if (!isQuoted(value) && YAML::convert<long long>::decode(value, count)) {
      field = std::chrono::nanoseconds{count};
      return;
    }
    std::string error;
    const auto parsed = text::parseDuration(scalar, &error);
    if (!parsed) refuse(value, qualified(key), "a duration", error);
    field = *parsed;
  }

 private:
  // The key's node, or an empty handle when the section or the key is missing or the value null.
  YAML::Node lookup(const char* key) const {
    if (!node_ || !node_.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    YAML::Node value = node_[key];  // const lookup: never adds the key
    if (!value || value.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    return value;
  }

  std::string qualified(const char* key) const { return name_ + "." + key; }

  std::string name_;
  YAML::Node node_;
};

void readHttpSettings(const Section& section, strell::HttpSettings& settings) {
  section.text("url", settings.URL);
  section.text("username", settings.Username);
  section.text("password", settings.Password);
  section.integer("max", settings.Max);
  section.duration("timeout", settings.Timeout);
}

Config decode(const YAML::Node& root) {
  Config config;
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) {
    throw DecodeError(place(root, "configuration") + ": expected a mapping of sections");
  }

  const Section application(root, "application");
  ApplicationSettings& app = config.App;
  application.integer("worker-pool-size", app.WorkerPoolSize);
  application.boolean("hash-password", app.HashPassword);
  application.text("listen", app.Listen);
  application.duration("poll-rate", app.PollRate);
  application.duration("message-check-rate", app.MessageCheckRate);
  application.duration("offline-duration", app.OfflineDuration);
  application.duration("schedule-grace", app.ScheduleGrace);
  application.boolean("update-on-comms-error", app.UpdateCommsError);
  application.text("data-dir", app.DataDir);
  application.boolean("log-state-events", app.LogStateEvents);
  application.text("handle-key-swop", app.HandleKeySwop);
  application.integer("body-limit", app.BodyLimit);
  application.duration("header-timeout", app.HeaderTimeout);
  application.duration("body-timeout", app.BodyTimeout);
  application.duration("send-timeout", app.SendTimeout);
  application.duration("idle-timeout", app.IdleTimeout);
  application.duration("stop-timeout", app.StopTimeout);

  readHttpSettings(Section(root, "orvand"), config.OrvandSettings);

  const Section mongo(root, "mongo");
  mongo.text("url", config.MongoSettings.URL);
  mongo.text("username", config.MongoSettings.Username);
  mongo.text("password", config.MongoSettings.Password);

  readHttpSettings(Section(root, "plain"), config.LoginSettings);

  const Section mq(root, "mq");
  mq.text("url", config.MQ.URL);
  mq.text("username", config.MQ.Username);
  mq.text("password", config.MQ.Password);
  mq.integer("buffer-size", config.MQ.BufferSize);

  const Section jwt(root, "jwt");
  jwt.text("secret", config.JWT.Secret);
  jwt.duration("duration", config.JWT.Duration);
  return config;
}

}  // namespace

std::optional<Config> parseConfig(std::string_view yaml, std::string* error) {
  try {
    return decode(YAML::Load(std::string(yaml)));
  } catch (const std::exception& failure) {  // DecodeError and yaml-cpp's parser errors
    if (error != nullptr) *error = failure.what();
    return std::nullopt;
  }
}

Config readConfig(const std::string& path) {
  LOG_DEBUG()
      .str("module", "main")
      .str("configFile", path)
      .msg("Reading config from: [" + path + "].");

  std::string content;
  if (const std::optional<std::string> error = text::readWholeFile(path, content)) {
    LOG_FATAL()
        .str("module", "main")
        .str("configFile", path)
        .msg("Could not read config file. " + *error);
    std::exit(1);  // not reached: a fatal record ends the process
  }
  std::string error;
  std::optional<Config> config = parseConfig(content, &error);
  if (!config) {
    LOG_FATAL()
        .str("module", "main")
        .str("configFile", path)
        .msg("Could not parse config file. " + error);
    std::exit(1);
  }
  return std::move(*config);
}

namespace {

// A set duration, at least one millisecond; the default when not set (0 or negative).
std::chrono::milliseconds orDefault(std::chrono::nanoseconds set,
                                    std::chrono::milliseconds fallback) {
  if (set.count() <= 0) return fallback;
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(set));
}

}  // namespace

ServerLimits serverLimits(const ApplicationSettings& app) {
  ServerLimits limits;
  if (app.BodyLimit > 0) limits.bodyLimit = static_cast<std::uint64_t>(app.BodyLimit);
  limits.headerTimeout = orDefault(app.HeaderTimeout, limits.headerTimeout);
  limits.bodyTimeout = orDefault(app.BodyTimeout, limits.bodyTimeout);
  limits.sendTimeout = orDefault(app.SendTimeout, limits.sendTimeout);
  limits.idleTimeout = orDefault(app.IdleTimeout, limits.idleTimeout);
  limits.stopTimeout = orDefault(app.StopTimeout, limits.stopTimeout);
  return limits;
}

}  // namespace common
