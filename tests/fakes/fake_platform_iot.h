#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_peer.h"

// The platform's IoT calls as the gateway uses them, on a FakePeer: registered device pages, the
// device lookup by identifier, the update path for frames, the pending registration and deletion
// lists and their confirmations.
namespace fakes {

// One device as the platform lists it.
struct PlatformDevice {
  std::int64_t id = 0;
  std::string euid;
  std::string pac;
  std::int64_t lastUpdated = 0;
  std::int64_t communication = 3;  // 1 PellWick, 2 LoRa, 3 Sigfox, 4 Comsol
  std::int64_t type = 3;
  std::string name;
  std::string appid;
  std::string appkey;
  bool registered = true;

  nlohmann::json toJson() const;
};

// A registered Sigfox device as the collection tests list it, last updated at 1690000000.
PlatformDevice registeredSigfoxDevice(std::int64_t id, std::string euid, std::string pac);
// A device of `communication` as the pending lists carry it: type 10 + communication, application
// identifier "app-<id>", secrets "secret-appkey-<id>" and "secret-pac-<id>".
PlatformDevice pendingDevice(std::int64_t id, std::int64_t communication, std::string euid);

// {"rc":200,"rm":"OK","src":"SUCCESS","result":...}
std::string platformEnvelope(const nlohmann::json& result);
// A page record around `devices`: {"list":[...],"count":n,"limit":l,"offset":o}.
nlohmann::json platformPage(const std::vector<PlatformDevice>& devices, std::int64_t limit,
                            std::int64_t offset);
// `text` with its percent escapes decoded (and "+" as a blank when `plusIsBlank`).
std::string percentDecode(std::string_view text, bool plusIsBlank);
// The value of `name` in a query text ("a=1&b=2"), percent-decoded ("+" as a blank); nullopt when
// it is not there.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);
// The number at the start of the value of `name` in a query text; `fallback` when it is not there
// or does not start with a number.
std::int64_t queryNumber(std::string_view query, std::string_view name, std::int64_t fallback);
// The header fields of `request` in the order received, without those named in `skipped`.
HeaderList headersWithout(const RecordedRequest& request,
                          std::initializer_list<std::string_view> skipped);

class FakePlatformIot {
 public:
  static constexpr std::string_view kDevicePath = "/orvanservice/iot/device";
  static constexpr std::string_view kUpdatePath = "/orvanservice/iot/update";
  static constexpr std::string_view kRegisterPath = "/orvanservice/iot/register";
  static constexpr std::string_view kRegisteredPath = "/orvanservice/iot/registered";
  static constexpr std::string_view kDeletePendingPath = "/orvanservice/iot/device/deletepanding";
  static constexpr std::string_view kDeletedPath = "/orvanservice/iot/device/deleted";

  // Answers every call at once: no devices, empty pending lists, frames and confirmations 200 OK.
  FakePlatformIot();

  std::string url() const { return peer_.url(); }
  FakePeer& peer() { return peer_; }

  // The registered Sigfox devices, served in pages by the query's offset and limit, and found by
  // the lookup with "euid".
  void setRegisteredDevices(std::vector<PlatformDevice> devices);
  // Scripted answers of the device pages instead (one per request, the last repeating).
  void setDevicePageAnswers(std::vector<Answer> answers);
  // Scripted answers of the device lookup by "euid" instead.
  void setLookupAnswers(std::vector<Answer> answers);
  // The answer to each frame upload (default 200 OK with {"rc":200}).
  void setUpdateAnswer(Answer answer);
  // The pending lists (their "result" is the device list itself).
  void setPendingRegistrations(std::vector<PlatformDevice> devices);
  void setPendingDeletions(std::vector<PlatformDevice> devices);

  // Requests of the device pages (without "euid"), of the lookup (with it), and every request to
  // `path`, in arrival order.
  std::vector<RecordedRequest> devicePageRequests() const;
  std::vector<RecordedRequest> lookupRequests() const;
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  // The "DeviceId" of each confirmation posted to `path`, in arrival order (-1 for a body without
  // one).
  std::vector<std::int64_t> confirmedIds(std::string_view path) const;
  // Bodies of the frame uploads, in arrival order.
  std::vector<std::string> frames() const;

  // Wait until the condition holds; false when the deadline passed first.
  bool waitForFrames(std::size_t count,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  bool waitForDevicePageRequests(
      std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  bool waitForRequestsTo(std::string_view path, std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  Answer deviceAnswer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::vector<PlatformDevice> registered_;
  std::optional<std::vector<Answer>> pageAnswers_;
  std::size_t pageAnswerIndex_ = 0;
  std::optional<std::vector<Answer>> lookupAnswers_;
  std::size_t lookupAnswerIndex_ = 0;
  Answer updateAnswer_;
  std::vector<PlatformDevice> pendingRegistrations_;
  std::vector<PlatformDevice> pendingDeletions_;
  FakePeer peer_;  // last: stopped first, while the state its handlers read still exists
};

// How often `part` stands in `text`, overlapping ones counted.
std::size_t occurrences(std::string_view text, std::string_view part);

// Waits until `condition` holds, checking every few milliseconds; false when `deadline` passed.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace fakes
