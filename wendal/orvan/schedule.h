#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/codec.h"

namespace orvan {

// One access transaction of a key, as the platform's transaction queries return it. Read only,
// never written.
struct Schedule {
  std::optional<std::string> TransID;
  std::int64_t TransStart = 0;  // Unix seconds
  std::int64_t TransEnd = 0;    // Unix seconds
  std::optional<std::string> KeyID;
  std::optional<std::string> KeyBoxNo;
  std::int64_t KeySerialNo = 0;
  std::optional<std::string> ObjHolderID;
  std::optional<std::string> ObjHolderFullName;
  std::optional<std::string> LockID;
  std::int64_t LockRFID = 0;
  std::optional<std::string> LockState;
  std::optional<std::string> LockDescription;
  std::optional<float> LockLongitude;
  std::optional<float> LockLatitude;
  std::optional<std::string> LockCommissionState;
  std::string ScheduleOperation;
  std::optional<std::string> JobCard;
  std::int64_t LockSerialNo = 0;
  // "objHolderId" and "objHolderFullName" are claimed twice (here and by ObjHolderID and
  // ObjHolderFullName), so neither key is read and the four members stay null.
  std::optional<std::string> KeyholderID;
  std::optional<std::string> KeyholderFullName;
  std::optional<std::string> KeyholderFirstName;
  std::optional<std::string> KeyholderLastName;
  std::optional<float> Longitude;
  std::optional<float> Latitude;
  std::optional<float> Radius;

  // Tolerant like Lock's: the five coordinates read as null when given as strings under their
  // exact keys, other values of the wrong kind as 0. Never fails.
  json::DecodeResult decodeJson(json::ValueText valueText);

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("transId", &Schedule::TransID),
        json::member("transStart", &Schedule::TransStart),
        json::member("transEnd", &Schedule::TransEnd),
        json::member("keyId", &Schedule::KeyID),
        json::member("keyBoxNo", &Schedule::KeyBoxNo),
        json::member("keySerialNo", &Schedule::KeySerialNo),
        json::member("objHolderId", &Schedule::ObjHolderID),
        json::member("objHolderFullName", &Schedule::ObjHolderFullName),
        json::member("lockId", &Schedule::LockID),
        json::member("lockRfId", &Schedule::LockRFID),
        json::member("lockState", &Schedule::LockState),
        json::member("lockDescription", &Schedule::LockDescription),
        json::member("lockLongitude", &Schedule::LockLongitude),
        json::member("lockLatitude", &Schedule::LockLatitude),
        json::member("lockCommissionState", &Schedule::LockCommissionState),
        json::member("scheduleOperation", &Schedule::ScheduleOperation),
        json::member("jobCard", &Schedule::JobCard),
        json::member("lockSerialNo", &Schedule::LockSerialNo),
        json::member("objHolderId", &Schedule::KeyholderID),
        json::member("objHolderFullName", &Schedule::KeyholderFullName),
        json::member("objHolderFirstName", &Schedule::KeyholderFirstName),
        json::member("objHolderLastName", &Schedule::KeyholderLastName),
        json::member("longitude", &Schedule::Longitude),
        json::member("latitude", &Schedule::Latitude),
        json::member("radius", &Schedule::Radius),
    };
  }
};

}  // namespace orvan
