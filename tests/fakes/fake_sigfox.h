#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_peer.h"

// Sigfox's cloud interfaces as the gateway uses them, on a FakePeer. Version 2 (below url()):
// GET /devices/{id}/messages, POST /devices/{id}/disengage, POST /devices/. Version 1 (below
// url() too, for ORVAN_VEZO_SIGFOX_V1_BASE_URL): GET /api/devices/{id}/disengage and
// POST /api/devicetypes/{type}/devices/bulk/create/async.
namespace fakes {

// One message of a device as Sigfox lists it.
struct SigfoxMessage {
  std::string device;
  std::int64_t time = 0;
  std::string data;  // hexadecimal payload
  std::int64_t seqNumber = 0;
  std::string snr;

  nlohmann::json toJson() const;
};

class FakeSigfox {
 public:
  // Every device has no messages; releases answer 204 (version 2) and 200 (version 1); creations
  // 201 (version 2) and 200 (version 1).
  FakeSigfox();

  std::string url() const { return peer_.url(); }
  FakePeer& peer() { return peer_; }

  // The messages of `deviceId`, served in pages by the query's offset and limit.
  void setMessages(const std::string& deviceId, std::vector<SigfoxMessage> messages);
  // Scripted answers of `deviceId`'s message pages instead (one per request, the last repeating).
  void setMessageAnswers(const std::string& deviceId, std::vector<Answer> answers);
  void setDisengageV2Answer(Answer answer);
  void setDisengageV1Answer(Answer answer);

  // Requests of the message pages (of one device when `deviceId` is given), of the releases, in
  // arrival order. The device identifier is matched after percent-decoding the path segment.
  std::vector<RecordedRequest> messageRequests(std::optional<std::string> deviceId = {}) const;
  std::vector<RecordedRequest> disengageV2Requests() const;
  std::vector<RecordedRequest> disengageV1Requests() const;

  // The device identifier of a path "/devices/{id}/..." or "/api/devices/{id}/...", decoded.
  static std::optional<std::string> deviceOf(std::string_view path, std::string_view prefix);

 private:
  Answer devicesAnswer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<SigfoxMessage>> messages_;
  std::map<std::string, std::pair<std::vector<Answer>, std::size_t>> scripted_;
  Answer disengageV2_{204, ""};
  Answer disengageV1_{200, ""};
  FakePeer peer_;  // last: stopped first, while the state its handlers read still exists
};

}  // namespace fakes
