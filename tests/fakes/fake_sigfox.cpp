/*
 * Plays both versions of the Sigfox interface on one peer, told apart by path prefix. Version 2
 * calls go through devicesAnswer, which handles creation, release and message pages in that order;
 * version 1 releases and bulk creations are answered in the constructor. Message pages come from a
 * device's script if it has one, otherwise from its stored messages. The handlers and setters
 * share that state under mutex_, while the request getters filter what peer_ recorded.
 */
#include "tests/fakes/fake_sigfox.h"

#include <algorithm>

#include "tests/fakes/fake_platform_iot.h"

namespace fakes {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

}  // namespace

nlohmann::json SigfoxMessage::toJson() const {
  return nlohmann::json{
      {"device", {{"id", device}, {"name", "device-" + device}}},
      {"time", time},
      {"data", data},
      {"seqNumber", seqNumber},
      {"rinfos",
       nlohmann::json::array({{{"tap", "1a2b"}, {"delay", 1.5}, {"lat", "0.0"}, {"lng", "0.0"}}})},
      {"nbFrames", 1},
      {"operator", "SIGFOX_France"},
      {"country", "FRA"},
      {"snr", snr},
      {"linkQuality", "GOOD"}};
}

// Needs a non-empty segment followed by a slash, so "/devices/" and "/devices/ab" give nullopt.
// The segment is cut out before decoding, which lets "/devices/a%2Fb/messages" yield "a/b". A "+"
// stays a plus, since it means a blank only in query texts.
std::optional<std::string> FakeSigfox::deviceOf(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return percentDecode(rest.substr(0, slash), false);
}

FakeSigfox::FakeSigfox() {
  peer_.onPrefix("*", "/devices/",
                 [this](const RecordedRequest& request) { return devicesAnswer(request); });
  peer_.onPrefix("*", "/api/devices/", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (endsWith(request.path, "/disengage")) return disengageV1_;
    return Answer{404, ""};
  });
  peer_.onPrefix("POST", "/api/devicetypes/", Answer{200, R"({"total":1,"jobId":"job"})"});
}

Answer FakeSigfox::devicesAnswer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Creation must be checked first: its path has no device segment, so deviceOf would turn it into
  // a 404.
  if (request.path == "/devices/" && request.method == "POST") {
    return Answer{201, R"({"id":"created"})", {{"Content-Type", "application/json"}}};
  }
  const std::optional<std::string> device = deviceOf(request.path, "/devices/");
  if (!device) return Answer{404, R"({"message":"not found"})"};
  if (endsWith(request.path, "/disengage")) return disengageV2_;
  if (!endsWith(request.path, "/messages")) return Answer{404, R"({"message":"not found"})"};

  if (auto scripted = scripted_.find(*device); scripted != scripted_.end()) {
    // Binds by reference so that the increment is kept in the map for the next request. Each
    // device has its own position in its script, and the last answer repeats once the script is
    // used up.
    auto& [answers, next] = scripted->second;
    const Answer& answer = answers[std::min(next, answers.size() - 1)];
    ++next;
    return answer;
  }
  const std::int64_t offset = queryNumber(request.query, "offset", 0);
  const std::int64_t limit = queryNumber(request.query, "limit", 100);
  nlohmann::json data = nlohmann::json::array();
  // A device without stored messages gets 200 with an empty list, not a 404.
  if (auto known = messages_.find(*device); known != messages_.end()) {
    const auto& all = known->second;
    // Three messages with offset 2 and limit 2 give index 2 only; an offset past the end gives an
    // empty page.
    for (std::int64_t i = std::max<std::int64_t>(offset, 0);
         i < static_cast<std::int64_t>(all.size()) && i < offset + limit; ++i) {
      data.push_back(all[static_cast<std::size_t>(i)].toJson());
    }
  }
  const nlohmann::json page{{"data", data}, {"paging", {{"next", ""}}}};
  return Answer{200, page.dump(), {{"Content-Type", "application/json"}}};
}

void FakeSigfox::setMessages(const std::string& deviceId, std::vector<SigfoxMessage> messages) {
  std::lock_guard lock(mutex_);
  messages_[deviceId] = std::move(messages);
}

// The script hides anything given to setMessages for this device, before or after. An empty script
// becomes a single 404, because devicesAnswer needs at least one entry to pick from.
void FakeSigfox::setMessageAnswers(const std::string& deviceId, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  if (answers.empty()) answers.push_back(Answer{404, ""});
  scripted_[deviceId] = {std::move(answers), 0};
}

void FakeSigfox::setDisengageV2Answer(Answer answer) {
  std::lock_guard lock(mutex_);
  disengageV2_ = std::move(answer);
}

void FakeSigfox::setDisengageV1Answer(Answer answer) {
  std::lock_guard lock(mutex_);
  disengageV1_ = std::move(answer);
}

std::vector<RecordedRequest> FakeSigfox::messageRequests(
    std::optional<std::string> deviceId) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : peer_.requests()) {
    if (!endsWith(request.path, "/messages")) continue;
    const std::optional<std::string> device = deviceOf(request.path, "/devices/");
    // Paths without a device segment are dropped even when no device is asked for. The comparison
    // uses the decoded identifier, so callers pass it unescaped.
    if (!device || (deviceId && *device != *deviceId)) continue;
    matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<RecordedRequest> FakeSigfox::disengageV2Requests() const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : peer_.requests()) {
    // A version 1 path starts with "/api/", so it cannot match here and the two release lists stay
    // separate.
    if (request.path.starts_with("/devices/") && endsWith(request.path, "/disengage")) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

std::vector<RecordedRequest> FakeSigfox::disengageV1Requests() const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : peer_.requests()) {
    if (request.path.starts_with("/api/devices/") && endsWith(request.path, "/disengage")) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

}  // namespace fakes
