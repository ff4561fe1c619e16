#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_peer.h"

// Fastnet's LoRa REST interface as the gateway uses it, on a FakePeer (its url() stands for
// ORVAN_VEZO_FASTNET_BASE_URL): POST /rest/2.0/apps/{appEui}/motes creates a mote,
// DELETE /rest/2.0/apps/{appEui}/motes/{eui} deletes one.
namespace fakes {

class FakeFastnet {
 public:
  static constexpr std::string_view kAppsPrefix = "/rest/2.0/apps/";

  // Creations answer 201 with the created mote (its "app_key" echoed, as a careless peer would),
  // deletions 200 with {"deleted":true}; a creation body that is not JSON gets 400.
  FakeFastnet();

  std::string url() const { return peer_.url(); }
  FakePeer& peer() { return peer_; }

  // The answer to every creation, or to the creation of the mote whose "eui" is `eui`.
  void setCreationAnswer(Answer answer);
  void setCreationAnswerFor(const std::string& eui, Answer answer);
  // The answer to every deletion, or to the deletion of the mote `eui`.
  void setDeletionAnswer(Answer answer);
  void setDeletionAnswerFor(const std::string& eui, Answer answer);

  // Requests of creations (POST .../motes) and deletions (DELETE .../motes/{eui}), in arrival
  // order.
  std::vector<RecordedRequest> creationRequests() const;
  std::vector<RecordedRequest> deletionRequests() const;

  // The application EUI and the mote EUI of a path below kAppsPrefix, percent-decoded; the mote is
  // nullopt for the collection path ".../motes".
  struct MotePath {
    std::string app;
    std::optional<std::string> mote;
  };
  static std::optional<MotePath> parsePath(std::string_view path);

 private:
  Answer answer(const RecordedRequest& request);
  Answer creationAnswer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::optional<Answer> creation_;
  std::map<std::string, Answer> creationFor_;
  Answer deletion_;
  std::map<std::string, Answer> deletionFor_;
  int created_ = 0;
  FakePeer peer_;  // last: stopped first, while the state its handlers read still exists
};

}  // namespace fakes
