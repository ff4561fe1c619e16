#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_peer.h"

// Comsol's ThingPark as the gateway uses it, on a FakePeer: the client-credentials token endpoint
// (tokenUrl(), for ComsolTokenURL) and device creation (POST deviceApiUrl() + "/devices", for
// ComsolURL).
namespace fakes {

class FakeThingPark {
 public:
  static constexpr std::string_view kTokenPath = "/users-auth/protocol/openid-connect/token";
  static constexpr std::string_view kDeviceApiPath = "/thingpark/wireless/rest";
  static constexpr std::string_view kDevicesPath = "/thingpark/wireless/rest/devices";

  // Every token request with the grant type client_credentials (and, once set, the expected
  // credentials) gets a new token "tp-token-1", "tp-token-2", ...; a creation with a bearer token
  // that was handed out and not revoked gets 201 with the device echoed (its "applicationKey"
  // included, as a careless peer would), any other bearer value 401.
  FakeThingPark();

  std::string url() const { return peer_.url(); }
  std::string tokenUrl() const { return peer_.url() + std::string(kTokenPath); }
  std::string deviceApiUrl() const { return peer_.url() + std::string(kDeviceApiPath); }
  FakePeer& peer() { return peer_; }

  // Token requests whose decoded client_id or client_secret differ get 401.
  void expectCredentials(std::string clientId, std::string secret);
  // Scripted token answers instead (one per request, the last repeating).
  void setTokenAnswers(std::vector<Answer> answers);
  // Every token handed out so far stops being accepted.
  void revokeTokens();
  // The answer to the creation of the device whose "EUI" is `eui` (after the token check).
  void setCreationAnswerFor(const std::string& eui, Answer answer);

  std::vector<RecordedRequest> tokenRequests() const;
  std::vector<RecordedRequest> creationRequests() const;

 private:
  Answer tokenAnswer(const RecordedRequest& request);
  Answer creationAnswer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> credentials_;
  std::optional<std::vector<Answer>> tokenAnswers_;
  std::size_t tokenAnswerIndex_ = 0;
  int issued_ = 0;
  std::set<std::string> valid_;
  std::map<std::string, Answer> creationFor_;
  FakePeer peer_;  // last: stopped first, while the state its handlers read still exists
};

}  // namespace fakes
