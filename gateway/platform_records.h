#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.h"

// The records in which the gateway reads the platform's replies and writes its confirmations.
namespace gateway {

// The platform's reply envelope as the device queries read it; only "result" is used, decoded a
// second time as the payload.
struct GenericResultStruct {
  json::RawJson Result;
  std::int64_t RC = 0;
  std::string Rm;
  std::string Src;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("result", &GenericResultStruct::Result),
                      json::member("rc", &GenericResultStruct::RC),
                      json::member("rm", &GenericResultStruct::Rm),
                      json::member("src", &GenericResultStruct::Src)};
  }
};

// The page record inside "result" of paged lists; "list" is decoded a second time as devices.
struct PaginationListResult {
  json::RawJson List;
  std::int64_t Count = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("list", &PaginationListResult::List),
                      json::member("count", &PaginationListResult::Count),
                      json::member("limit", &PaginationListResult::Limit),
                      json::member("offset", &PaginationListResult::Offset)};
  }
};

// One device as the platform describes it. Its application key and PAC are never printed.
struct DeviceRegisterStruct {
  std::int64_t DeviceID = 0;
  std::string DeviceDescription;
  std::int64_t DeviceCommunication = 0;  // 1 PellWick, 2 LoRa, 3 Sigfox, 4 Comsol
  std::string DeviceName;
  std::int64_t DeviceType = 0;
  std::string Euid;  // the device's network identifier
  std::string Appid;
  std::string Appkey;
  std::string Netid;
  std::int64_t DeviceLastUpdated = 0;  // Unix seconds
  std::int64_t DeviceCreatedOn = 0;
  bool DeviceRegistered = false;
  std::vector<nlohmann::json> DeviceNodes;
  std::string Pac;  // the Sigfox device's PAC

  static constexpr auto jsonMembers() {
    using D = DeviceRegisterStruct;
    return std::tuple{json::member("DeviceId", &D::DeviceID),
                      json::member("DeviceDescription", &D::DeviceDescription),
                      json::member("DeviceCommunication", &D::DeviceCommunication),
                      json::member("DeviceName", &D::DeviceName),
                      json::member("DeviceType", &D::DeviceType),
                      json::member("euid", &D::Euid),
                      json::member("appid", &D::Appid),
                      json::member("appkey", &D::Appkey, json::notPrinted),
                      json::member("netid", &D::Netid),
                      json::member("DeviceLastUpdated", &D::DeviceLastUpdated),
                      json::member("DeviceCreatedOn", &D::DeviceCreatedOn),
                      json::member("DeviceRegistered", &D::DeviceRegistered),
                      json::member("DeviceNodes", &D::DeviceNodes),
                      json::member("pac", &D::Pac, json::notPrinted)};
  }
};

// The envelope of the pending registration and deletion lists, whose "result" is the device list
// itself; absent when "result" is missing or null.
struct ResultStruct {
  std::optional<std::vector<DeviceRegisterStruct>> Devices;
  std::int64_t RC = 0;
  std::string Rm;
  std::string Src;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("result", &ResultStruct::Devices),
                      json::member("rc", &ResultStruct::RC), json::member("rm", &ResultStruct::Rm),
                      json::member("src", &ResultStruct::Src)};
  }
};

// The body of the registration and deletion confirmations: {"DeviceId": n}.
struct ResponseStruct {
  std::int64_t DeviceID = 0;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("DeviceId", &ResponseStruct::DeviceID)};
  }
};

}  // namespace gateway
