#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/json/codec.h"

// The records the gateway reads from Sigfox's interfaces and callbacks, and its callback answer.
namespace gateway {

struct SigfoxDevice {
  std::string ID;  // the Sigfox device identifier
  std::string Name;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &SigfoxDevice::ID),
                      json::member("name", &SigfoxDevice::Name)};
  }
};

struct SigfoxRinfo {
  std::string Tap;
  double Delay = 0;
  std::string Lat;
  std::string Lng;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("tap", &SigfoxRinfo::Tap), json::member("delay", &SigfoxRinfo::Delay),
        json::member("lat", &SigfoxRinfo::Lat), json::member("lng", &SigfoxRinfo::Lng)};
  }
};

// One message of a device, as listed by Sigfox (and built from a data callback).
struct SigfoxMessageStruct {
  SigfoxDevice Device;
  std::int64_t Time = 0;
  std::string Data;  // the payload in hexadecimal
  std::int64_t SeqNumber = 0;
  std::vector<SigfoxRinfo> Rinfos;
  std::int64_t NbFrames = 0;
  std::string Operator;
  std::string Country;
  std::string Snr;  // signal-to-noise ratio as decimal text
  std::string LinkQuality;

  static constexpr auto jsonMembers() {
    using M = SigfoxMessageStruct;
    return std::tuple{
        json::member("device", &M::Device),     json::member("time", &M::Time),
        json::member("data", &M::Data),         json::member("seqNumber", &M::SeqNumber),
        json::member("rinfos", &M::Rinfos),     json::member("nbFrames", &M::NbFrames),
        json::member("operator", &M::Operator), json::member("country", &M::Country),
        json::member("snr", &M::Snr),           json::member("linkQuality", &M::LinkQuality)};
  }
};

struct SigfoxPaging {
  std::string Next;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("next", &SigfoxPaging::Next)};
  }
};

// One page of a device's messages.
struct SigfoxMessagesStruct {
  std::vector<SigfoxMessageStruct> Data;
  SigfoxPaging Paging;  // read, never followed

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("data", &SigfoxMessagesStruct::Data),
                      json::member("paging", &SigfoxMessagesStruct::Paging)};
  }
};

// One item of Sigfox's error reply.
struct sigfoxError {
  std::string Type;
  std::string Field;
  std::string Message;

  // "Error of [type] on [field]. [message]"
  std::string String() const {
    return fmt::format("Error of [{}] on [{}]. [{}]", Type, Field, Message);
  }

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("type", &sigfoxError::Type),
                      json::member("field", &sigfoxError::Field),
                      json::member("message", &sigfoxError::Message)};
  }
};

// Sigfox's error reply.
struct sigfoxErrorMessage {
  std::string Message;
  std::vector<sigfoxError> Errors;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("message", &sigfoxErrorMessage::Message),
                      json::member("errors", &sigfoxErrorMessage::Errors)};
  }
};

// The error callback's body.
struct SigfoxSourceIDStruct {
  std::string SourceID;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("sourceId", &SigfoxSourceIDStruct::SourceID)};
  }
};

// The data callback's body.
struct SigfoxDataMessage {
  std::string Device;
  std::string Data;
  std::int64_t Time = 0;
  std::string SNR;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("device", &SigfoxDataMessage::Device),
                      json::member("data", &SigfoxDataMessage::Data),
                      json::member("time", &SigfoxDataMessage::Time),
                      json::member("snr", &SigfoxDataMessage::SNR)};
  }
};

// The listener's answer body.
struct sigfoxCallbackResponse {
  std::string Message;
  std::string Code;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("message", &sigfoxCallbackResponse::Message),
                      json::member("code", &sigfoxCallbackResponse::Code)};
  }
};

}  // namespace gateway
