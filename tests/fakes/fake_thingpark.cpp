/*
 * Imitates ThingPark's token and device creation calls, linked by the set of valid tokens.
 * tokenAnswer checks the form fields and adds each token it issues to valid_; creationAnswer
 * accepts only a bearer token found there. A test can script token answers, fix the answer for one
 * EUI, or call revokeTokens to make a client fetch a new token. Handlers and setters share this
 * state under mutex_.
 */
#include "tests/fakes/fake_thingpark.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform_iot.h"

namespace fakes {
namespace {

Answer jsonAnswer(int status, const nlohmann::json& body) {
  return Answer{status, body.dump(), {{"Content-Type", "application/json"}}};
}

}  // namespace

FakeThingPark::FakeThingPark() {
  peer_.on("POST", std::string(kTokenPath),
           [this](const RecordedRequest& request) { return tokenAnswer(request); });
  peer_.on("POST", std::string(kDevicesPath),
           [this](const RecordedRequest& request) { return creationAnswer(request); });
}

Answer FakeThingPark::tokenAnswer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Scripted answers skip the credential check and add nothing to valid_. A token made up in a
  // script is therefore refused by creationAnswer.
  if (tokenAnswers_) {
    const Answer& answer = (*tokenAnswers_)[std::min(tokenAnswerIndex_, tokenAnswers_->size() - 1)];
    ++tokenAnswerIndex_;
    return answer;
  }
  const std::optional<std::string> grant = queryValue(request.body, "grant_type");
  const std::optional<std::string> clientId = queryValue(request.body, "client_id");
  const std::optional<std::string> secret = queryValue(request.body, "client_secret");
  // Until expectCredentials is called, any client id and secret will do, but both fields must be
  // present along with the right grant type. A missing grant type is an empty optional and
  // compares unequal.
  const bool accepted =
      grant == "client_credentials" && clientId && secret &&
      (!credentials_ || (*clientId == credentials_->first && *secret == credentials_->second));
  if (!accepted) {
    return jsonAnswer(401, {{"error", "invalid_client"}, {"error_description", "Bad credentials"}});
  }
  // The counter is not reset by revokeTokens, so a token issued afterwards differs from the
  // revoked ones. The reported lifetime of 3600 is not enforced; creationAnswer looks only at
  // valid_.
  const std::string token = "tp-token-" + std::to_string(++issued_);
  valid_.insert(token);
  return jsonAnswer(200, {{"access_token", token},
                          {"token_type", "bearer"},
                          {"expires_in", 3600},
                          {"scope", "SUBSCRIBER"},
                          {"client_id", *clientId},
                          {"customer_id", "100"},
                          {"jti", "jti-" + std::to_string(issued_)}});
}

Answer FakeThingPark::creationAnswer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string authorization = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The token is checked before the body, so a request failing on both counts gets 401, not 400.
  if (!authorization.starts_with(kBearer) ||
      !valid_.contains(authorization.substr(kBearer.size()))) {
    return jsonAnswer(401, {{"code", 401}, {"message", "Invalid access token"}});
  }
  nlohmann::json device = nlohmann::json::parse(request.body, nullptr, false);
  if (device.is_discarded() || !device.is_object()) {
    return jsonAnswer(400, {{"code", 400}, {"message", "Invalid body"}});
  }
  // An answer set for an EUI applies only after the token and body checks pass, and it is not used
  // up. Other devices are echoed with 201 and their EUI as "ref".
  if (auto found = creationFor_.find(device.value("EUI", "")); found != creationFor_.end()) {
    return found->second;
  }
  device["ref"] = device.value("EUI", "");
  return jsonAnswer(201, device);
}

void FakeThingPark::expectCredentials(std::string clientId, std::string secret) {
  std::lock_guard lock(mutex_);
  // A later call replaces the earlier pair, while tokens already issued stay valid.
  credentials_.emplace(std::move(clientId), std::move(secret));
}

void FakeThingPark::setTokenAnswers(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  if (answers.empty()) answers.push_back(Answer{404, ""});
  tokenAnswers_ = std::move(answers);
  tokenAnswerIndex_ = 0;
}

void FakeThingPark::revokeTokens() {
  std::lock_guard lock(mutex_);
  valid_.clear();
}

void FakeThingPark::setCreationAnswerFor(const std::string& eui, Answer answer) {
  std::lock_guard lock(mutex_);
  creationFor_[eui] = std::move(answer);
}

std::vector<RecordedRequest> FakeThingPark::tokenRequests() const {
  std::vector<RecordedRequest> found;
  for (RecordedRequest& request : peer_.requests()) {
    if (request.path == kTokenPath) found.push_back(std::move(request));
  }
  return found;
}

std::vector<RecordedRequest> FakeThingPark::creationRequests() const {
  std::vector<RecordedRequest> found;
  for (RecordedRequest& request : peer_.requests()) {
    if (request.path == kDevicesPath) found.push_back(std::move(request));
  }
  return found;
}

}  // namespace fakes
