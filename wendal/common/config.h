#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strell/http_settings.h"
#include "strell/message_service_config.h"

namespace common {

// Section "application".
struct ApplicationSettings {
  std::int64_t WorkerPoolSize = 0;       // read, not used
  bool HashPassword = false;             // the login sends the password's MD5 digest
  std::string Listen;                    // listen address such as ":8080", passed on unchanged
  std::chrono::nanoseconds PollRate{0};  // read, not used
  std::chrono::nanoseconds MessageCheckRate{0};  // read, not used
  std::chrono::nanoseconds OfflineDuration{0};   // read, not used
  std::chrono::nanoseconds ScheduleGrace{0};     // grace after the last schedule end
  bool UpdateCommsError = false;                 // "update-on-comms-error"
  std::string DataDir;                           // parent of the transaction cache
  bool LogStateEvents = false;                   // send download and upload notifications
  std::string HandleKeySwop;                     // "" or "auto" moves a key to its new user
  // Limits of the HTTP server; 0 (or a missing key) means the default of ServerLimits.
  std::int64_t BodyLimit = 0;                 // "body-limit": largest request body in bytes
  std::chrono::nanoseconds HeaderTimeout{0};  // the head must arrive within this of its first byte
  std::chrono::nanoseconds BodyTimeout{0};    // longest pause between two reads of a body
  std::chrono::nanoseconds SendTimeout{0};    // longest pause of a write to the client
  std::chrono::nanoseconds IdleTimeout{0};    // a kept-alive connection without a request closes
  std::chrono::nanoseconds StopTimeout{0};    // requests in progress may finish on SIGTERM
};

// The server limits in force: the settings, and for each one left at 0 its default.
struct ServerLimits {
  std::uint64_t bodyLimit = 8 * 1024 * 1024;
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(180)};
  std::chrono::milliseconds stopTimeout{std::chrono::seconds(30)};
};
ServerLimits serverLimits(const ApplicationSettings& app);

// Section "mongo": read, not used.
struct MongoSettings {
  std::string URL;
  std::string Username;
  std::string Password;
};

// Section "jwt": the session-token signing key and the lifetime of issued tokens.
struct JWTSettings {
  std::string Secret;
  std::chrono::nanoseconds Duration{0};
};

// The whole configuration file. Nothing has a default: a missing key leaves its field empty,
// zero or false.
struct Config {
  ApplicationSettings App;                // "application"
  strell::HttpSettings OrvandSettings;    // "orvand": the platform's service API
  ::common::MongoSettings MongoSettings;  // "mongo"
  strell::HttpSettings LoginSettings;     // "plain": the platform's login calls
  strell::MessageServiceConfig MQ;        // "mq": read, not used
  JWTSettings JWT;                        // "jwt"
};

// Decodes configuration YAML. Keys are hyphenated and lower case; keys no record has are ignored;
// durations are duration texts ("30s", "1m30s") or plain integers counting nanoseconds. Returns
// nullopt, with `error` set to a message naming the line and the key, on a syntax error or on a
// value that does not fit its field (a text for an integer, a boolean or a duration, a list for a
// single value, a section that is not a mapping).
std::optional<Config> parseConfig(std::string_view yaml, std::string* error = nullptr);

// Reads and decodes the configuration file at `path`. When the file cannot be read or decoded it
// writes a fatal log record (module "main", field configFile) and the process ends with status 1.
Config readConfig(const std::string& path);

}  // namespace common
