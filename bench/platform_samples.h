#pragma once

// The platform's records as the benchmarks' stand-in platform sends them, shared by that platform
// and the benchmarks that read them in-process.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace bench {

// The lock the benchmark's events name: found by its RF id and serial, matching on both.
inline constexpr std::int64_t kLockRf = 0x1001;
inline constexpr std::int32_t kLockSerial = 0x2002;

inline std::string envelope(std::int64_t rc, const nlohmann::json& result) {
  return nlohmann::json{{"rc", rc}, {"rm", ""}, {"src", ""}, {"result", result}}.dump();
}

inline nlohmann::json schedule(std::size_t index) {
  return {{"transId", "trans-" + std::to_string(index)},
          {"transStart", 1000},
          {"transEnd", 2000},
          {"keyId", "key-1"},
          {"lockId", "lock-" + std::to_string(index % 50)},
          {"lockRfId", kLockRf},
          {"lockSerialNo", kLockSerial},
          {"lockDescription", "front door"},
          {"lockLongitude", 18.5},
          {"lockLatitude", -33.25},
          {"scheduleOperation", "OPEN"},
          {"jobCard", nullptr},
          {"longitude", 1.5},
          {"latitude", 2.5},
          {"radius", nullptr}};
}

inline nlohmann::json lock() {
  return {{"lockId", "lock-1"},
          {"rfId", kLockRf},
          {"serialNo", kLockSerial},
          {"description", "front door"},
          {"longitude", 18.5},
          {"latitude", -33.25},
          {"state", "CLOSED"},
          {"commissionState", "COMMISSIONED"},
          {"type", 0},
          {"commsInterface", "BT"},
          {"replacementRfId", nullptr},
          {"replacementSerialNo", nullptr}};
}

// A transaction page of `size` schedules, all of them in one page.
inline nlohmann::json schedulePage(std::size_t size) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < size; ++i) list.push_back(schedule(i));
  return {{"list", list}, {"count", size}, {"limit", size}, {"offset", 0}};
}

}  // namespace bench
