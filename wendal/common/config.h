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
};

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
