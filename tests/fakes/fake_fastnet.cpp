/*
 * Answers mote creations and deletions from scripted replies. The constructor routes every method
 * below the apps prefix to answer(), which parses the path, takes the lock and picks a reply: one
 * set for that EUI first, then the general one, and for creations a generated mote last. The
 * request getters filter the peer's record with the same path parser. mutex_ guards the replies
 * and the counter, because handlers run on the peer's connection threads.
 */
#include "tests/fakes/fake_fastnet.h"

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform_iot.h"

namespace fakes {

FakeFastnet::FakeFastnet()
    : deletion_{200, R"({"deleted":true})", {{"Content-Type", "application/json"}}} {
  peer_.onPrefix("*", std::string(kAppsPrefix),
                 [this](const RecordedRequest& request) { return answer(request); });
}

// Below the prefix, "A1/motes/B2" gives app "A1" and mote "B2", and "A1/motes" gives no mote.
// Splitting comes before decoding, so an encoded slash stays inside its EUI.
std::optional<FakeFastnet::MotePath> FakeFastnet::parsePath(std::string_view path) {
  if (!path.starts_with(kAppsPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kAppsPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MotePath parsed{percentDecode(rest.substr(0, slash), false), std::nullopt};
  rest.remove_prefix(slash);
  if (rest == "/motes") return parsed;
  if (!rest.starts_with("/motes/")) return std::nullopt;
  // Seven skips "/motes/". Even with nothing behind it the mote is set, so such a path does not
  // count as the collection.
  parsed.mote = percentDecode(rest.substr(7), false);
  return parsed;
}

Answer FakeFastnet::answer(const RecordedRequest& request) {
  const std::optional<MotePath> path = parsePath(request.path);
  if (!path) return Answer{404, R"({"error":"not found"})"};
  std::lock_guard lock(mutex_);
  if (request.method == "POST" && !path->mote) return creationAnswer(request);
  if (request.method == "DELETE" && path->mote) {
    if (auto found = deletionFor_.find(*path->mote); found != deletionFor_.end()) {
      return found->second;
    }
    return deletion_;
  }
  return Answer{405, R"({"error":"method not allowed"})"};
}

// Runs with mutex_ already held by answer(), so it must not lock again.
Answer FakeFastnet::creationAnswer(const RecordedRequest& request) {
  nlohmann::json mote = nlohmann::json::parse(request.body, nullptr, false);
  if (mote.is_discarded() || !mote.is_object()) return Answer{400, R"({"error":"bad body"})"};
  const std::string eui = mote.value("eui", "");
  if (auto found = creationFor_.find(eui); found != creationFor_.end()) return found->second;
  if (creation_) return *creation_;
  mote["id"] = ++created_;
  return Answer{201, mote.dump(), {{"Content-Type", "application/json"}}};
}

void FakeFastnet::setCreationAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  creation_ = std::move(answer);
}

void FakeFastnet::setCreationAnswerFor(const std::string& eui, Answer answer) {
  std::lock_guard lock(mutex_);
  creationFor_[eui] = std::move(answer);
}

void FakeFastnet::setDeletionAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  deletion_ = std::move(answer);
}

void FakeFastnet::setDeletionAnswerFor(const std::string& eui, Answer answer) {
  std::lock_guard lock(mutex_);
  deletionFor_[eui] = std::move(answer);
}

std::vector<RecordedRequest> FakeFastnet::creationRequests() const {
  std::vector<RecordedRequest> found;
  // requests() returns a copy that lives as long as the loop, so moving elements out leaves the
  // peer's record intact.
  for (RecordedRequest& request : peer_.requests()) {
    const std::optional<MotePath> path = parsePath(request.path);
    if (request.method == "POST" && path && !path->mote) found.push_back(std::move(request));
  }
  return found;
}

std::vector<RecordedRequest> FakeFastnet::deletionRequests() const {
  std::vector<RecordedRequest> found;
  for (RecordedRequest& request : peer_.requests()) {
    const std::optional<MotePath> path = parsePath(request.path);
    if (request.method == "DELETE" && path && path->mote) found.push_back(std::move(request));
  }
  return found;
}

}  // namespace fakes
