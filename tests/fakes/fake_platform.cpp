/*
 * Simulates a lock and key service in memory behind a FakePeer. A request is classified by the
 * route table, recorded, and answered by the first rule that applies: a one-time scripted answer,
 * a standing one, a 401 for wrong credentials, or the simulated behaviour on the stored locks,
 * keys, schedules and users. Tests seed that state, script failures and read back what arrived.
 * Handlers run on the peer's connection threads, so one non-recursive mutex guards everything in
 * State.
 */
#include "tests/fakes/fake_platform.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/beast/core/detail/base64.hpp>

#include "tests/fakes/fake_platform_iot.h"  // percentDecode

namespace fakes {

namespace {

// Splits before decoding, so an encoded "&" or "=" stays inside its value. "a=1&b&c=x=y" gives a
// with "1", b with an empty value and c with "x=y", since only the first "=" separates. A closing
// "&" adds no field.
std::vector<std::pair<std::string, std::string>> splitForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(percentDecode(part, true), "");
    } else {
      fields.emplace_back(percentDecode(part.substr(0, eq), true),
                          percentDecode(part.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return fields;
}

// An unset value becomes JSON null, so the key stays present in the output.
template <class T>
nlohmann::json optionalJson(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Missing key, null, wrong type and a body that is not an object all come out as nullopt, so a
// caller cannot tell them apart. A number sent as text, such as "12" for an integer, counts as a
// wrong type.
template <class T>
std::optional<T> optionalFrom(const nlohmann::json& object, const char* key) {
  // contains() has to precede the lookup, because operator[] on a const object requires the key to
  // exist.
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return std::nullopt;
  try {
    return object[key].get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Unlike json's own value(), this also falls back when the key exists with null or a wrong type,
// or when the body is no object.
template <class T>
T valueFrom(const nlohmann::json& object, const char* key, T fallback) {
  return optionalFrom<T>(object, key).value_or(fallback);
}

// The whole text must be a number: "12" gives 12, but for "12x" stoll uses two of three characters
// and the fallback is returned. Empty and out-of-range texts make stoll throw and end in the
// fallback too.
std::int64_t numberOr(const std::optional<std::string>& text, std::int64_t fallback) {
  if (!text) return fallback;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used);
    return used == text->size() ? value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// The route table: method, exact path or prefix (the resource id follows the prefix).
struct Route {
  PlatformCall call;
  std::string_view method;
  std::string_view path;
  bool takesId;
};

// Searched from top to bottom. Paths that take an id end in "/", so the id is exactly what follows
// them; the others must match in full. Several calls share a path and differ only in the method,
// as CreateKey and UpdateKey do.
constexpr Route kRoutes[] = {
    {PlatformCall::FindLock, "GET", "/orvanservice/lock/find/by/rf/or/serial", false},
    {PlatformCall::AddLock, "POST", "/orvanservice/lock", false},
    {PlatformCall::LogEvent, "POST", "/orvanservice/elstaticlock", false},
    {PlatformCall::UpdateLockState, "PUT", "/orvanservice/lock/update/state/", true},
    {PlatformCall::UpdateLocation, "PUT", "/orvanservice/lock/update/location", false},
    {PlatformCall::UpdateLastChange, "PUT", "/orvanservice/lock/update/lastchange/", true},
    {PlatformCall::FlagLatchReplacement, "PUT", "/orvanservice/lock/flag/latch/replacement/", true},
    {PlatformCall::FlagLockReplacement, "PUT", "/orvanservice/lock/flag/lock/replacement/", true},
    {PlatformCall::CheckReplacement, "PUT", "/orvanservice/lock/check/replacement/", true},
    {PlatformCall::GetKey, "GET", "/orvanservice/key/find/by/id/", true},
    {PlatformCall::CreateKey, "POST", "/orvanservice/key", false},
    {PlatformCall::UpdateKey, "PUT", "/orvanservice/key", false},
    {PlatformCall::AssignKey, "PUT", "/orvanservice/key/assign", false},
    {PlatformCall::UpdateKeyPosition, "PUT", "/orvanservice/key/updatePos", false},
    {PlatformCall::UpdateTransactionStatus, "PUT", "/orvanservice/key/update/transstatus/by/id/",
     true},
    {PlatformCall::TransactionPage, "GET", "/orvanservice/transaction/for/softkey/id/", true},
    {PlatformCall::MaxTransactionEnd, "GET",
     "/orvanservice/transaction/for/softkey/max/transaction/", true},
    {PlatformCall::DynamicTransaction, "GET", "/orvanservice/dynamic/for/softkey/", true},
    {PlatformCall::Login, "POST", "/orvanservice/login", false},
    {PlatformCall::Keyholder, "GET", "/orvanservice/keyholder/find/by/id/", true},
};

// Turns a raw request into a typed one. The query is decoded even when no route matches, so
// unrecognised requests can be inspected as well.
PlatformRequest classify(const RecordedRequest& recorded) {
  PlatformRequest request;
  request.request = recorded;
  for (const auto& [name, value] : splitForm(recorded.query)) {
    request.query.emplace(name, value);
    // Counts each occurrence of a name, which lets a test notice a parameter sent twice.
    ++request.queryNameCount[name];
  }
  for (const Route& route : kRoutes) {
    if (recorded.method != route.method) continue;
    const std::string_view path = recorded.path;
    if (!route.takesId) {
      if (path != route.path) continue;
    } else {
      // The id is exactly one path segment.
      if (!path.starts_with(route.path)) continue;
      // With the prefix ".../key/find/by/id/", "k1" matches but "k1/x" does not. The test for "/"
      // runs on the undecoded text, so an encoded slash may be part of an id. An empty id also
      // matches.
      const std::string_view id = path.substr(route.path.size());
      if (id.find('/') != std::string_view::npos) continue;
      request.pathValue = percentDecode(id, false);
    }
    request.call = route.call;
    return request;
  }
  return request;
}

// Lenient by design of its helpers: an absent or mistyped field takes its fallback and does not
// reject the lock. lastChange is not read from the body.
FakeLock lockFromJson(const nlohmann::json& body) {
  FakeLock lock;
  lock.lockId = valueFrom<std::string>(body, "lockId", "");
  lock.rfId = valueFrom<std::int64_t>(body, "rfId", 0);
  lock.serialNo = valueFrom<std::int32_t>(body, "serialNo", 0);
  lock.description = valueFrom<std::string>(body, "description", "");
  lock.longitude = optionalFrom<float>(body, "longitude");
  lock.latitude = optionalFrom<float>(body, "latitude");
  lock.state = valueFrom<std::string>(body, "state", "");
  lock.commissionState = valueFrom<std::string>(body, "commissionState", "");
  lock.type = valueFrom<std::int64_t>(body, "type", 0);
  lock.commsInterface = valueFrom<std::string>(body, "commsInterface", "");
  lock.replacementRfId = optionalFrom<std::int64_t>(body, "replacementRfId");
  lock.replacementSerialNo = optionalFrom<std::int32_t>(body, "replacementSerialNo");
  return lock;
}

// The optional fields stay unset when absent, which decides later whether toJson() writes
// commsInterface and allowACL. Position and transaction status have calls of their own and are not
// read here.
FakeKey keyFromJson(const nlohmann::json& body) {
  FakeKey key;
  key.keyId = valueFrom<std::string>(body, "keyId", "");
  key.userId = valueFrom<std::string>(body, "userId", "");
  key.boxNo = valueFrom<std::string>(body, "boxNo", "");
  key.validated = optionalFrom<bool>(body, "validated");
  key.swVersion = valueFrom<std::string>(body, "swVersion", "");
  key.commsInterface = optionalFrom<std::string>(body, "commsInterface");
  key.allowACL = optionalFrom<bool>(body, "allowACL");
  return key;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; the return
// after it covers values outside the enumeration.
std::string_view callName(PlatformCall call) {
  switch (call) {
    case PlatformCall::FindLock:
      return "FindLock";
    case PlatformCall::AddLock:
      return "AddLock";
    case PlatformCall::LogEvent:
      return "LogEvent";
    case PlatformCall::UpdateLockState:
      return "UpdateLockState";
    case PlatformCall::UpdateLocation:
      return "UpdateLocation";
    case PlatformCall::UpdateLastChange:
      return "UpdateLastChange";
    case PlatformCall::FlagLatchReplacement:
      return "FlagLatchReplacement";
    case PlatformCall::FlagLockReplacement:
      return "FlagLockReplacement";
    case PlatformCall::CheckReplacement:
      return "CheckReplacement";
    case PlatformCall::GetKey:
      return "GetKey";
    case PlatformCall::CreateKey:
      return "CreateKey";
    case PlatformCall::UpdateKey:
      return "UpdateKey";
    case PlatformCall::AssignKey:
      return "AssignKey";
    case PlatformCall::UpdateKeyPosition:
      return "UpdateKeyPosition";
    case PlatformCall::UpdateTransactionStatus:
      return "UpdateTransactionStatus";
    case PlatformCall::TransactionPage:
      return "TransactionPage";
    case PlatformCall::MaxTransactionEnd:
      return "MaxTransactionEnd";
    case PlatformCall::DynamicTransaction:
      return "DynamicTransaction";
    case PlatformCall::Login:
      return "Login";
    case PlatformCall::Keyholder:
      return "Keyholder";
    case PlatformCall::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::vector<std::string> callNames(const std::vector<PlatformCall>& calls) {
  std::vector<std::string> names;
  for (PlatformCall call : calls) names.emplace_back(callName(call));
  return names;
}

// Sets just the identifying fields; the others keep the defaults of FakeLock.
FakeLock lockAt(std::string lockId, std::int64_t rfId, std::int32_t serial) {
  FakeLock lock;
  lock.lockId = std::move(lockId);
  lock.rfId = rfId;
  lock.serialNo = serial;
  return lock;
}

// Only four fields vary. transId and lockId are taken as JSON, so a caller can pass null or
// another type as well as text. The end time is what MaxTransactionEnd compares.
nlohmann::json scheduleRecord(const std::string& keyId, const nlohmann::json& transId,
                              const nlohmann::json& lockId, std::int64_t end) {
  return {{"transId", transId},
          {"transStart", 1000},
          {"transEnd", end},
          {"keyId", keyId},
          {"lockId", lockId},
          {"lockRfId", 77},
          {"lockSerialNo", 88},
          {"lockDescription", "front door"},
          {"lockLongitude", 18.5},
          {"lockLatitude", -33.25},
          {"scheduleOperation", "OPEN"},
          {"jobCard", nullptr},
          {"longitude", 1.5},
          {"latitude", 2.5},
          {"radius", nullptr}};
}

// Parses without exceptions: an empty or malformed body gives a discarded value, for which
// is_object() is false. The handlers rely on that to reject such bodies.
nlohmann::json PlatformRequest::json() const {
  return nlohmann::json::parse(request.body, nullptr, false);
}

std::optional<std::string> PlatformRequest::queryValue(const std::string& name) const {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

// A form body has the same syntax as a query, so both go through one splitter.
std::vector<std::pair<std::string, std::string>> PlatformRequest::formFields() const {
  return splitForm(request.body);
}

// Unset optionals are written as null. lastChange is left out, so it can be checked through lock()
// but not in replies.
nlohmann::json FakeLock::toJson() const {
  return nlohmann::json{{"lockId", lockId},
                        {"rfId", rfId},
                        {"serialNo", serialNo},
                        {"description", description},
                        {"longitude", optionalJson(longitude)},
                        {"latitude", optionalJson(latitude)},
                        {"state", state},
                        {"commissionState", commissionState},
                        {"type", type},
                        {"commsInterface", commsInterface},
                        {"replacementRfId", optionalJson(replacementRfId)},
                        {"replacementSerialNo", optionalJson(replacementSerialNo)}};
}

// validated is written as null when unset, whereas the two fields below are omitted altogether, so
// clients meet both forms of a missing value. Position and transaction status are not written.
nlohmann::json FakeKey::toJson() const {
  nlohmann::json out{{"keyId", keyId},
                     {"userId", userId},
                     {"boxNo", boxNo},
                     {"validated", optionalJson(validated)},
                     {"swVersion", swVersion}};
  if (commsInterface) out["commsInterface"] = *commsInterface;
  if (allowACL) out["allowACL"] = *allowACL;
  return out;
}

struct FakePlatform::State {
  mutable std::mutex mutex;
  std::vector<FakeLock> locks;
  // Used up by the next AddLock, after which generated ids resume.
  std::optional<std::string> nextLockId;
  std::size_t lockCounter = 0;
  std::vector<FakeKey> keys;
  std::map<std::string, std::vector<nlohmann::json>> schedules;
  std::map<std::string, bool> suspended;
  // Has three cases: no entry means the maximum is computed from the schedules, an entry with a
  // value overrides it, and an entry holding nullopt forces a null result.
  std::map<std::string, std::optional<std::int64_t>> maxEnds;
  // Keyed by key id together with the apRfId of the query.
  std::map<std::pair<std::string, std::int64_t>, nlohmann::json> dynamics;
  std::vector<FakeUser> users;
  std::vector<nlohmann::json> events;
  std::optional<std::string> requiredAuthorization;
  // A queue per call, consulted before the standing answers.
  std::map<PlatformCall, std::deque<Answer>> onceAnswers;
  std::map<PlatformCall, Answer> alwaysAnswers;
  std::vector<PlatformRequest> received;

  // The caller must hold the mutex. The pointer goes into the vector, so it is valid only until a
  // lock is added or the mutex is released.
  FakeLock* findLock(const std::string& lockId) {
    for (FakeLock& lock : locks) {
      if (lock.lockId == lockId) return &lock;
    }
    return nullptr;
  }
  FakeKey* findKey(const std::string& keyId) {
    for (FakeKey& key : keys) {
      if (key.keyId == keyId) return &key;
    }
    return nullptr;
  }
};

FakePlatform::FakePlatform() : state_(std::make_unique<State>()) {
  peer_ = std::make_unique<FakePeer>();
  // One route takes in everything, so unknown paths are recorded here too and do not end in the
  // peer's default answer. State exists before the peer starts, because a handler uses it.
  peer_->onPrefix("*", "/", [this](const RecordedRequest& request) { return handle(request); });
}

FakePlatform::~FakePlatform() {
  // Joins the connection threads first, so no handler is still running when the state is
  // destroyed.
  peer_->stop();
}

std::string FakePlatform::url() const {
  return peer_->url();
}
FakePeer& FakePlatform::peer() {
  return *peer_;
}
void FakePlatform::stop() {
  peer_->stop();
}

void FakePlatform::putLock(FakeLock lock) {
  std::lock_guard guard(state_->mutex);
  // Replaces the whole lock with the same id, keeping its place in the list; an unknown id is
  // appended.
  if (FakeLock* existing = state_->findLock(lock.lockId)) {
    *existing = std::move(lock);
  } else {
    state_->locks.push_back(std::move(lock));
  }
}

std::optional<FakeLock> FakePlatform::lock(const std::string& lockId) const {
  std::lock_guard guard(state_->mutex);
  // Returns a copy, so the result is a snapshot that later requests do not change.
  if (FakeLock* found = state_->findLock(lockId)) return *found;
  return std::nullopt;
}

std::vector<FakeLock> FakePlatform::locks() const {
  std::lock_guard guard(state_->mutex);
  return state_->locks;
}

void FakePlatform::setNextLockId(std::string lockId) {
  std::lock_guard guard(state_->mutex);
  state_->nextLockId = std::move(lockId);
}

void FakePlatform::putKey(FakeKey key) {
  std::lock_guard guard(state_->mutex);
  // Overwrites the full record, unlike an UpdateKey request, which changes only three fields.
  if (FakeKey* existing = state_->findKey(key.keyId)) {
    *existing = std::move(key);
  } else {
    state_->keys.push_back(std::move(key));
  }
}

std::optional<FakeKey> FakePlatform::key(const std::string& keyId) const {
  std::lock_guard guard(state_->mutex);
  if (FakeKey* found = state_->findKey(keyId)) return *found;
  return std::nullopt;
}

void FakePlatform::setSchedules(const std::string& keyId, std::vector<nlohmann::json> schedules) {
  std::lock_guard guard(state_->mutex);
  // Replaces the key's whole list; paging follows the order given here.
  state_->schedules[keyId] = std::move(schedules);
}

void FakePlatform::suspendKey(const std::string& keyId, bool suspended) {
  std::lock_guard guard(state_->mutex);
  // Passing false lifts a suspension, and the key's schedules are untouched by either.
  state_->suspended[keyId] = suspended;
}

void FakePlatform::setMaxEnd(const std::string& keyId, std::optional<std::int64_t> maxEnd) {
  std::lock_guard guard(state_->mutex);
  state_->maxEnds[keyId] = maxEnd;
}

void FakePlatform::setDynamicTransaction(const std::string& keyId, std::int64_t apRfId,
                                         nlohmann::json schedule) {
  std::lock_guard guard(state_->mutex);
  state_->dynamics[{keyId, apRfId}] = std::move(schedule);
}

void FakePlatform::addUser(FakeUser user) {
  std::lock_guard guard(state_->mutex);
  state_->users.push_back(std::move(user));
}

std::vector<nlohmann::json> FakePlatform::loggedEvents() const {
  std::lock_guard guard(state_->mutex);
  return state_->events;
}

void FakePlatform::requireBasicAuth(std::string username, std::string password) {
  const std::string credentials = username + ":" + password;
  // The buffer is sized for padded output and then cut to the length encode() reports. Nine bytes
  // of credentials, for example, take twelve characters.
  std::string encoded(boost::beast::detail::base64::encoded_size(credentials.size()), '\0');
  encoded.resize(
      boost::beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
  std::lock_guard guard(state_->mutex);
  // The complete header value is stored, so checking a request is one text comparison.
  state_->requiredAuthorization = "Basic " + encoded;
}

void FakePlatform::answerOnce(PlatformCall call, Answer answer) {
  std::lock_guard guard(state_->mutex);
  // Answers queued for the same call are played in the order added, one per request. When the
  // queue is empty, the standing answer or the simulated behaviour applies again.
  state_->onceAnswers[call].push_back(std::move(answer));
}

void FakePlatform::answerAlways(PlatformCall call, Answer answer) {
  std::lock_guard guard(state_->mutex);
  // A second standing answer for the same call replaces the first.
  state_->alwaysAnswers.insert_or_assign(call, std::move(answer));
}

void FakePlatform::clearAnswers(PlatformCall call) {
  std::lock_guard guard(state_->mutex);
  // Removes scripted answers only; stored data and recorded requests remain.
  state_->onceAnswers.erase(call);
  state_->alwaysAnswers.erase(call);
}

void FakePlatform::clearAllAnswers() {
  std::lock_guard guard(state_->mutex);
  state_->onceAnswers.clear();
  state_->alwaysAnswers.clear();
}

// rc travels in the body and is independent of the HTTP status, so the two can disagree: a
// suspended key is reported with status 200 and rc 403.
nlohmann::json FakePlatform::envelope(std::int64_t rc, const nlohmann::json& result,
                                      const std::string& src) {
  return nlohmann::json{{"rc", rc}, {"rm", ""}, {"src", src}, {"result", result}};
}

Answer FakePlatform::reply(int status, std::int64_t rc, const nlohmann::json& result,
                           const std::string& src) {
  return Answer{status, envelope(rc, result, src).dump()};
}

// Leaves the "result" key out entirely, which a client may treat differently from the null that
// reply() can send.
Answer FakePlatform::replyWithoutResult(int status, std::int64_t rc, const std::string& src) {
  return Answer{status, nlohmann::json{{"rc", rc}, {"rm", ""}, {"src", src}}.dump()};
}

Answer FakePlatform::rawBody(int status, std::string body) {
  return Answer{status, std::move(body)};
}

Answer FakePlatform::noAnswer() {
  return Answer::closeWithoutAnswer();
}

std::vector<PlatformRequest> FakePlatform::received() const {
  std::lock_guard guard(state_->mutex);
  return state_->received;
}

std::vector<PlatformRequest> FakePlatform::received(PlatformCall call) const {
  std::lock_guard guard(state_->mutex);
  std::vector<PlatformRequest> out;
  // Copies the matching requests in arrival order, since the handlers go on appending to the list.
  for (const PlatformRequest& request : state_->received) {
    if (request.call == call) out.push_back(request);
  }
  return out;
}

std::vector<PlatformCall> FakePlatform::calls() const {
  std::lock_guard guard(state_->mutex);
  std::vector<PlatformCall> out;
  for (const PlatformRequest& request : state_->received) out.push_back(request.call);
  return out;
}

std::size_t FakePlatform::count(PlatformCall call) const {
  std::lock_guard guard(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->received.begin(), state_->received.end(),
                    [call](const PlatformRequest& request) { return request.call == call; }));
}

void FakePlatform::clearReceived() {
  std::lock_guard guard(state_->mutex);
  // Forgets the requests alone, so a test can seed data through calls, clear the record and count
  // from zero.
  state_->received.clear();
}

std::vector<std::int64_t> FakePlatform::loggedNotificationIds() const {
  std::vector<std::int64_t> ids;
  // received() takes the mutex itself, so it must not be held here.
  for (const PlatformRequest& request : received(PlatformCall::LogEvent)) {
    // An event object without the field is listed as -1, which keeps the result aligned with the
    // recorded events.
    ids.push_back(request.json().value("notificationId", std::int64_t{-1}));
  }
  return ids;
}

std::vector<std::string> FakePlatform::statusUpdates() const {
  std::vector<std::string> updates;
  for (const PlatformRequest& request : received(PlatformCall::UpdateTransactionStatus)) {
    // Gives one text per update, such as "k1 DONE" for id "k1" with status=DONE, or "k1 ?" when
    // the parameter is missing.
    updates.push_back(request.pathValue + " " + request.queryValue("status").value_or("?"));
  }
  return updates;
}

// The peer calls this for every request. The connection setting is applied after the choice, so it
// covers scripted answers as well as simulated ones.
Answer FakePlatform::handle(const RecordedRequest& recorded) {
  Answer answer = choose(recorded);
  // A connection serves one request: libcurl sends a request once more on a fresh connection
  // when a kept-alive one closes without an answer, which would blur the failures scripted here.
  answer.closeAfter = true;
  return answer;
}

Answer FakePlatform::choose(const RecordedRequest& recorded) {
  PlatformRequest request = classify(recorded);
  {
    std::lock_guard guard(state_->mutex);
    // Recorded before an answer is chosen, so calls that are scripted to fail or are rejected with
    // 401 are counted too.
    state_->received.push_back(request);
    auto once = state_->onceAnswers.find(request.call);
    if (once != state_->onceAnswers.end() && !once->second.empty()) {
      Answer answer = std::move(once->second.front());
      once->second.pop_front();
      return answer;
    }
    auto always = state_->alwaysAnswers.find(request.call);
    // Scripted answers come before the credential check, so they apply even to a request with
    // wrong credentials, and they leave the stored data unchanged.
    if (always != state_->alwaysAnswers.end()) return always->second;
    // These two calls are exempt from the required header, as they check a password or a token
    // themselves.
    const bool loginCall =
        request.call == PlatformCall::Login || request.call == PlatformCall::Keyholder;
    // A missing header reads as empty text and therefore fails the comparison as well.
    if (!loginCall && state_->requiredAuthorization &&
        recorded.header("Authorization") != *state_->requiredAuthorization) {
      return Answer{401, ""};
    }
  }
  // The block above has released the mutex, which platformAnswer() takes again; calling it inside
  // the block would deadlock.
  return platformAnswer(request);
}

// The platform's own behaviour.
Answer FakePlatform::platformAnswer(const PlatformRequest& request) {
  // Held for the whole switch, so a case works on consistent data. For the same reason the cases
  // must use State's helpers and not public methods such as lock(), which would lock again.
  std::lock_guard guard(state_->mutex);
  State& state = *state_;
  // Parsed for all calls, including those without a body; cases that need an object test for it or
  // read through the tolerant helpers.
  const nlohmann::json body = request.json();
  switch (request.call) {
    case PlatformCall::FindLock: {
      const std::int64_t rfId = numberOr(request.queryValue("lockRfId"), 0);
      const std::int64_t serial = numberOr(request.queryValue("lockSerialNo"), 0);
      for (const FakeLock& lock : state.locks) {
        // Either number is enough. With locks 77/88 and 99/100 stored, a query for 77 and 100
        // returns the first, because the list is searched in the order added.
        if (lock.rfId == rfId || lock.serialNo == serial) return reply(200, 200, lock.toJson());
      }
      return replyWithoutResult(404, 404, "LOCK_NOT_FOUND");
    }
    case PlatformCall::AddLock: {
      if (!body.is_object()) return replyWithoutResult(400, 400);
      FakeLock lock = lockFromJson(body);
      if (state.nextLockId) {
        // Takes the preset id and clears it in one step, so it serves a single creation. The id in
        // the request body is overwritten in both branches.
        lock.lockId = *std::exchange(state.nextLockId, std::nullopt);
      } else {
        // The counter advances only here, so the first generated id is "lock-1" even after preset
        // ones.
        lock.lockId = "lock-" + std::to_string(++state.lockCounter);
      }
      state.locks.push_back(lock);
      // Written out because this reply carries an extra "serviceResult" and reports rc 201 under
      // HTTP status 200.
      return Answer{200, nlohmann::json{{"rc", 201},
                                        {"rm", ""},
                                        {"src", ""},
                                        {"result", lock.toJson()},
                                        {"serviceResult", nullptr}}
                             .dump()};
    }
    case PlatformCall::LogEvent: {
      if (!body.is_object()) return replyWithoutResult(400, 400);
      state.events.push_back(body);
      nlohmann::json logged = body;
      // The size after adding makes the first id "log-1". The id goes into the reply only; the
      // stored event stays as sent.
      logged["logId"] = "log-" + std::to_string(state.events.size());
      return reply(200, 201, logged);
    }
    case PlatformCall::UpdateLockState: {
      FakeLock* lock = state.findLock(request.pathValue);
      // Failure carries the result false here, matching the true of success, where most other
      // calls leave the result out.
      if (lock == nullptr || !body.is_object()) return reply(404, 404, false);
      const std::string newState = valueFrom<std::string>(body, "state", "");
      const std::string commission = valueFrom<std::string>(body, "commissionState", "");
      // Empty, absent or mistyped fields keep the current value, so a request may change just one
      // of the two.
      if (!newState.empty()) lock->state = newState;
      if (!commission.empty()) lock->commissionState = commission;
      return reply(200, 200, true);
    }
    case PlatformCall::UpdateLocation: {
      const std::string lockId = valueFrom<std::string>(body, "lockId", "");
      FakeLock* lock = state.findLock(lockId);
      if (lock == nullptr) return replyWithoutResult(404, 404);
      // A coordinate absent from the body clears the stored one, because the helper then returns
      // nullopt.
      lock->longitude = optionalFrom<float>(body, "longitude");
      lock->latitude = optionalFrom<float>(body, "latitude");
      lock->lastChange = numberOr(request.queryValue("lastUpdated"), 0);
      return reply(200, 200, lock->toJson());
    }
    case PlatformCall::UpdateLastChange: {
      FakeLock* lock = state.findLock(request.pathValue);
      if (lock == nullptr) return replyWithoutResult(404, 404);
      lock->lastChange = numberOr(request.queryValue("lastUpdated"), 0);
      return reply(200, 200, *lock->lastChange);
    }
    // The three share the lookup and the echoed body. Flagging sets one replacement number, and
    // the check clears both.
    case PlatformCall::FlagLatchReplacement:
    case PlatformCall::FlagLockReplacement:
    case PlatformCall::CheckReplacement: {
      FakeLock* lock = state.findLock(request.pathValue);
      if (lock == nullptr || !body.is_object()) return replyWithoutResult(404, 404);
      if (request.call == PlatformCall::FlagLatchReplacement) {
        lock->replacementRfId = valueFrom<std::int64_t>(body, "lockRfId", 0);
      } else if (request.call == PlatformCall::FlagLockReplacement) {
        lock->replacementSerialNo = valueFrom<std::int32_t>(body, "lockSerialNo", 0);
      } else {
        lock->replacementRfId.reset();
        lock->replacementSerialNo.reset();
      }
      return reply(200, 200, body);
    }
    case PlatformCall::GetKey: {
      if (FakeKey* key = state.findKey(request.pathValue)) return reply(200, 200, key->toJson());
      return replyWithoutResult(404, 404, "KEY_NOT_FOUND");
    }
    case PlatformCall::CreateKey:
    case PlatformCall::UpdateKey: {
      if (!body.is_object()) return replyWithoutResult(400, 400);
      FakeKey incoming = keyFromJson(body);
      FakeKey* existing = state.findKey(incoming.keyId);
      // An unknown key is reported inside the envelope, under HTTP status 200, unlike the 404 of
      // GetKey.
      if (request.call == PlatformCall::UpdateKey && existing == nullptr) {
        return replyWithoutResult(200, 404, "KEY_NOT_FOUND");
      }
      if (existing == nullptr) {
        // A key created without the field counts as validated; an explicit false is kept.
        incoming.validated = incoming.validated.value_or(true);
        state.keys.push_back(incoming);
        // The pointer is taken after the insertion, which may move the vector's elements.
        existing = &state.keys.back();
      } else {
        // Reached by UpdateKey and also by CreateKey for an id that exists. Only these three
        // fields change; user, validation and ACL setting keep their values, and the reply shows
        // the merged key.
        existing->boxNo = incoming.boxNo;
        existing->swVersion = incoming.swVersion;
        existing->commsInterface = incoming.commsInterface;
      }
      return reply(200, 201, existing->toJson());
    }
    case PlatformCall::AssignKey: {
      FakeKey* key = state.findKey(request.queryValue("keyId").value_or(""));
      if (key == nullptr) return replyWithoutResult(404, 404, "KEY_NOT_FOUND");
      // Without a userId the key ends up with an empty one, which undoes an earlier assignment.
      key->userId = request.queryValue("userId").value_or("");
      return reply(200, 200, true);
    }
    case PlatformCall::UpdateKeyPosition: {
      FakeKey* key = state.findKey(request.queryValue("keyId").value_or(""));
      if (key == nullptr) return replyWithoutResult(404, 404, "KEY_NOT_FOUND");
      // Kept as the text that was sent, so tests can check its exact format; an absent parameter
      // clears the value.
      key->longitude = request.queryValue("lon");
      key->latitude = request.queryValue("lat");
      return reply(200, 200, true);
    }
    case PlatformCall::UpdateTransactionStatus: {
      FakeKey* key = state.findKey(request.pathValue);
      if (key == nullptr) return replyWithoutResult(404, 404, "KEY_NOT_FOUND");
      key->transactionStatus = request.queryValue("status").value_or("");
      return reply(200, 200, true);
    }
    case PlatformCall::TransactionPage: {
      // Tested before the schedules, so a suspended key does not reveal them. Looking up an
      // unknown key adds a false entry, which means not suspended.
      if (state.suspended[request.pathValue]) {
        return replyWithoutResult(200, 403, "ZARQ_KEY_SUSPENDED");
      }
      // A key without schedules gets an empty list and so an empty page, not an error.
      const auto& all = state.schedules[request.pathValue];
      const std::int64_t offset =
          std::max<std::int64_t>(0, numberOr(request.queryValue("offset"), 0));
      const std::int64_t limit =
          std::max<std::int64_t>(0, numberOr(request.queryValue("limit"), 0));
      nlohmann::json list = nlohmann::json::array();
      // With five schedules, offset 3 and limit 4, i takes 3 and 4 and the page holds two.
      // Negative or unreadable parameters become 0, and a limit of 0 gives an empty page; count
      // still reports all five.
      for (std::int64_t i = offset; i < static_cast<std::int64_t>(all.size()) && i < offset + limit;
           ++i) {
        list.push_back(all[static_cast<std::size_t>(i)]);
      }
      return reply(
          200, 200,
          nlohmann::json{
              {"list", list}, {"count", all.size()}, {"limit", limit}, {"offset", offset}});
    }
    case PlatformCall::MaxTransactionEnd: {
      std::optional<std::int64_t> maxEnd;
      const auto set = state.maxEnds.find(request.pathValue);
      if (set != state.maxEnds.end()) {
        // A preset wins even when it holds nullopt, which is then sent as null.
        maxEnd = set->second;
      } else {
        for (const nlohmann::json& schedule : state.schedules[request.pathValue]) {
          const std::int64_t end = valueFrom<std::int64_t>(schedule, "transEnd", 0);
          // The first schedule seeds the maximum, so negative ends compare correctly: 2000, 5000,
          // 3000 give 5000. With no schedules the result stays null.
          maxEnd = std::max(maxEnd.value_or(end), end);
        }
      }
      return reply(200, 200, nlohmann::json{{"maxEnd", optionalJson(maxEnd)}});
    }
    case PlatformCall::DynamicTransaction: {
      const std::int64_t apRfId = numberOr(request.queryValue("apRfId"), 0);
      const auto found = state.dynamics.find({request.pathValue, apRfId});
      // A missing entry is a success with a null result, so clients must test the result and not
      // the status.
      return reply(200, 200,
                   found == state.dynamics.end() ? nlohmann::json(nullptr) : found->second);
    }
    case PlatformCall::Login: {
      std::string username;
      std::string password;
      // Reads the credentials from a form-encoded body; if a name is repeated, its last value
      // counts.
      for (const auto& [name, value] : request.formFields()) {
        if (name == "username") username = value;
        if (name == "password") password = value;
      }
      for (const FakeUser& user : state.users) {
        if (user.username == username && user.password == password) {
          return reply(200, 200,
                       nlohmann::json{{"userId", user.userId},
                                      {"userName", user.username},
                                      {"firstName", ""},
                                      {"lastName", ""},
                                      {"token", user.token}});
        }
      }
      return replyWithoutResult(401, 401, "UNAUTHORIZED");
    }
    case PlatformCall::Keyholder: {
      const std::string token = request.queryValue("_token").value_or("");
      for (const FakeUser& user : state.users) {
        // The token must belong to the user named in the path; another user's token is refused.
        if (user.userId == request.pathValue && user.token == token) {
          Answer answer = reply(200, 200, nlohmann::json{{"userId", user.userId}});
          for (const std::string& cookie : user.cookies) {
            // Each cookie gets its own header line, as the header list allows repeated names.
            answer.headers.emplace_back("Set-Cookie", cookie);
          }
          return answer;
        }
      }
      return replyWithoutResult(401, 401, "UNAUTHORIZED");
    }
    case PlatformCall::Unknown:
      break;
  }
  // Unrecognised requests get a bare 404 with an empty body and no envelope, which sets them apart
  // from a resource that was not found.
  return Answer{404, ""};
}

}  // namespace fakes
