/*
 * Gives a JSON codec a range of record shapes to work on: scalars, optionals, nested records,
 * vectors, shared pointers and raw JSON. Each struct describes itself through a static constexpr
 * jsonMembers, a tuple that ties JSON names to pointers to members, some with an option such as
 * omitEmpty. That list needs no instance, so one list serves whichever object is handled. The last
 * record also has its own decodeJson, which runs the ordinary field decoding first and then
 * corrects one member.
 */
#pragma once

// Records shaped like the programs' own, for the codec's tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.h"

namespace codectest {

// Both coordinates are optional, so a position at 0 stays distinct from no position, while Serial
// has only 0 to stand for not set. The JSON names are literals and need not follow the member
// names: RF goes by rfId.
struct Event {
  std::int64_t ID = 0;
  std::string KeyId;
  std::int64_t RF = 0;
  std::int32_t Serial = 0;
  std::optional<float> Longitude;
  std::optional<float> Latitude;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &Event::ID, json::omitEmpty),
                      json::member("keyId", &Event::KeyId, json::omitEmpty),
                      json::member("rfId", &Event::RF, json::omitEmpty),
                      json::member("serial", &Event::Serial, json::omitEmpty),
                      json::member("longitude", &Event::Longitude, json::omitEmpty),
                      json::member("latitude", &Event::Latitude, json::omitEmpty)};
  }
};

// Active has three states, unset, false and true, where AllowACL has only two.
struct Key {
  std::string ID;
  std::optional<float> Longitude;
  std::optional<float> Latitude;
  std::optional<bool> Active;
  std::string UserID;
  bool AllowACL = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &Key::ID),
                      json::member("longitude", &Key::Longitude),
                      json::member("latitude", &Key::Latitude),
                      json::member("active", &Key::Active, json::omitEmpty),
                      json::member("userId", &Key::UserID),
                      json::member("allowACL", &Key::AllowACL, json::omitEmpty)};
  }
};

// The key is held by value, so a login contains one even before anything fills it, and
// codectest::Key must be complete by this point.
struct UserLogin {
  std::string Username;
  std::string Password;
  codectest::Key Key;  // qualified: a member named like its type
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("username", &UserLogin::Username),
                      json::member("password", &UserLogin::Password),
                      json::member("key", &UserLogin::Key)};
  }
};

struct LockState {
  std::string LockID;
  std::int32_t TimeUpdated = 0;
  float Latitude = 0;
  float Longitude = 0;
  std::string State;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("", &LockState::LockID, json::neverWritten),
                      json::member("timeUpdated", &LockState::TimeUpdated),
                      json::member("latitude", &LockState::Latitude),
                      json::member("longitude", &LockState::Longitude),
                      json::member("state", &LockState::State)};
  }
};

struct Schedule {
  std::optional<std::string> TransID;
  std::optional<std::string> ObjHolderID;
  std::optional<std::string> KeyholderID;
  std::optional<std::string> KeyholderFirstName;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("transId", &Schedule::TransID),
                      json::member("objHolderId", &Schedule::ObjHolderID),
                      json::member("objHolderId", &Schedule::KeyholderID),
                      json::member("objHolderFirstName", &Schedule::KeyholderFirstName)};
  }
};

// Result is a json::RawJson and not one of the records, so the envelope does not fix the shape of
// what it carries.
struct Envelope {
  std::int64_t Code = 0;
  std::string Message;
  std::string SomeResultCode;
  json::RawJson Result;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("rc", &Envelope::Code), json::member("rm", &Envelope::Message),
                      json::member("src", &Envelope::SomeResultCode),
                      json::member("result", &Envelope::Result)};
  }
};

struct Lock {
  std::string ID;
  std::int32_t Serial = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &Lock::ID, json::omitEmpty),
                      json::member("serial", &Lock::Serial, json::omitEmpty)};
  }
};

struct LockTransactionResponse {
  // Elements are pointers, so the vector can hold a null entry beside real locks; test one before
  // following it.
  std::vector<std::shared_ptr<Lock>> Locks;
  std::shared_ptr<Key> Session;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("locks", &LockTransactionResponse::Locks, json::omitEmpty),
                      json::member("session", &LockTransactionResponse::Session, json::omitEmpty)};
  }
};

struct Measurement {
  std::int64_t ID = 0;
  std::optional<std::int64_t> Value;
  std::optional<bool> Alert;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &Measurement::ID),
                      json::member("measurement", &Measurement::Value, json::omitEmpty),
                      json::member("alert", &Measurement::Alert, json::omitEmpty)};
  }
};

struct Frame {
  std::int64_t BatteryLevel = 0;
  std::vector<std::shared_ptr<Measurement>> Temperature;
  // Unset and set-but-empty are two different states here. Temperature, a bare vector, has only
  // the empty one, though its elements may be null.
  std::optional<std::vector<Measurement>> DigitalInputs;
  float Snr = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("battery_level", &Frame::BatteryLevel),
                      json::member("temperature", &Frame::Temperature, json::omitEmpty),
                      json::member("digital_event", &Frame::DigitalInputs, json::omitEmpty),
                      json::member("snr", &Frame::Snr, json::omitEmpty)};
  }
};

struct Device {
  std::int64_t DeviceID = 0;
  std::string Appkey;
  std::vector<nlohmann::json> DeviceNodes;
  std::string Pac;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("DeviceId", &Device::DeviceID),
                      json::member("appkey", &Device::Appkey, json::notPrinted),
                      json::member("DeviceNodes", &Device::DeviceNodes),
                      json::member("pac", &Device::Pac, json::notPrinted)};
  }
};

// A record with its own reading rule: a coordinate given as text reads as absent.
struct TolerantLock {
  std::string LockID;
  std::optional<float> Longitude;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("lockId", &TolerantLock::LockID),
                      json::member("longitude", &TolerantLock::Longitude)};
  }
  // Starts from a default object so that nothing from an earlier read survives, lets decodeFields
  // fill the members, then parses the same text again as generic JSON to learn which type
  // longitude had. The caller gets a default-constructed result whatever the two decodes returned.
  json::DecodeResult decodeJson(std::string_view text) {
    *this = TolerantLock{};
    (void)json::decodeFields(text, *this);
    nlohmann::json object;
    // Each test guards the next: operator[] on a mutable nlohmann object would insert a null for
    // an absent key, and on an array it would throw. With "longitude":"4.5" all tests hold and
    // Longitude ends up empty; with the number 4.5 the last one fails and Longitude stays as
    // decodeFields left it.
    if (json::decode(text, object).ok() && object.is_object() && object.contains("longitude") &&
        object["longitude"].is_string()) {
      Longitude.reset();
    }
    return {};
  }
};

}  // namespace codectest
