/*
 * Answers the key service's HTTP calls by arithmetic on key numbers: the ids it hands out end in a
 * key's number, and each answer is rebuilt from the number found in the request, so no session or
 * lock is stored. The constructor starts the server, which runs handle for each request; handle
 * matches the route, takes the key's number, counts the call and wraps the result in an envelope.
 * The counters are the state shared between requests, under one mutex, beside the atomic page
 * counter that times the injected faults. Calls that match nothing are counted under key -1.
 */
#include "tests/faults/soak_platform.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/base64.h"
#include "tests/fakes/fake_platform_iot.h"  // percentDecode, queryValue

namespace faults {

namespace {

constexpr std::string_view kPrefix = "/orvanservice/";
// A lock's radio id and serial are the key's number plus these bases, so handle gets the key back
// by subtraction: 10017 - 10000 = 17. The load run's events carry the same numbers and must change
// together with them.
constexpr std::int64_t kRfBase = 10000;
constexpr std::int64_t kSerialBase = 20000;

// The rc in the body is independent of the HTTP status: a logged event is answered with status 200
// and rc 201.
std::string envelope(std::int64_t rc, const nlohmann::json& result) {
  return nlohmann::json{{"rc", rc}, {"rm", ""}, {"src", ""}, {"result", result}}.dump();
}

server::Response json(int status, std::string body) {
  server::Response response;
  response.status = status;
  response.headers.add("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

// The number after `prefix` in `text` ("soak-key-17" -> 17), or nullopt.
std::optional<int> numberAfter(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must reach the end of the text: "soak-key-17x" and "soak-key-" give nullopt. A
  // minus sign is accepted, so the range of the number is left for count to check.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An absent parameter and one that is not wholly a number both give nullopt; the caller decides
// whether that means 0 or an unknown call.
std::optional<std::int64_t> queryNumber(std::string_view query, std::string_view name) {
  const auto text = fakes::queryValue(query, name);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Transaction `index` of the key's page. The id names both key and index, so a page delivered to
// another key can be told apart, while the lock id "L<index>" is the same for all keys. The end of
// 2000 agrees with the maxEnd answer in handle.
nlohmann::json schedule(int key, int index) {
  return {{"transId", "T" + std::to_string(key) + "-" + std::to_string(index)},
          {"transStart", 1000},
          {"transEnd", 2000},
          {"keyId", soakKeyId(key)},
          {"lockId", "L" + std::to_string(index)},
          {"lockRfId", kRfBase + key},
          {"lockSerialNo", kSerialBase + key},
          {"lockDescription", "soak door"},
          {"lockLongitude", nullptr},
          {"lockLatitude", nullptr},
          {"scheduleOperation", "OPEN"},
          {"jobCard", nullptr},
          {"longitude", nullptr},
          {"latitude", nullptr},
          {"radius", nullptr}};
}

}  // namespace

std::string soakKeyId(int key) {
  return "soak-key-" + std::to_string(key);
}
std::string soakUser(int key) {
  return "soak-user-" + std::to_string(key);
}
std::string soakPassword(int key) {
  return kSoakPasswordPrefix + std::to_string(key);
}

// Count_ only sizes the counter array and shares the name of Unknown. With no default case, a
// compiler that checks switches can point out an enumerator added without a name.
const char* soakCallName(SoakCall call) {
  switch (call) {
    case SoakCall::Login:
      return "Login";
    case SoakCall::Keyholder:
      return "Keyholder";
    case SoakCall::GetKey:
      return "GetKey";
    case SoakCall::MaxEnd:
      return "MaxEnd";
    case SoakCall::Page:
      return "Page";
    case SoakCall::PageFault:
      return "PageFault";
    case SoakCall::Pending:
      return "Pending";
    case SoakCall::Updated:
      return "Updated";
    case SoakCall::FindLock:
      return "FindLock";
    case SoakCall::LockState:
      return "LockState";
    case SoakCall::LogEvent:
      return "LogEvent";
    case SoakCall::LastChange:
      return "LastChange";
    case SoakCall::Unknown:
    case SoakCall::Count_:
      break;
  }
  return "Unknown";
}

// The counters get one slot more than there are keys: slot 0 is for key -1, slot k + 1 for key k.
// The server comes last because its handler uses the other members through `this`.
SoakPlatform::SoakPlatform(int keys, int faultEvery, const std::string& username,
                           const std::string& password)
    : keys_(keys),
      faultEvery_(faultEvery),
      authorization_("Basic " + text::base64Encode(username + ":" + password)),
      counts_(static_cast<std::size_t>(keys) + 1) {
  server::ServerOptions options;
  options.connectionStackSize = 512 * 1024;
  server_ = server::HttpServer::listen(
      "127.0.0.1:0",
      [this](server::Request& request, const server::ConnectionInfo&) { return handle(request); },
      options);
  server_->start();
}

// Stops the server while the counters and the mutex still exist, as a running handler may be using
// them.
SoakPlatform::~SoakPlatform() {
  server_->stop();
}

std::string SoakPlatform::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

// Returns a copy made under the lock, so the caller sees one consistent moment of the key. The
// range is -1 to keys - 1; a key outside it gives zeros.
SoakCounts SoakPlatform::counts(int key) const {
  std::lock_guard lock(mutex_);
  if (key < -1 || key >= keys_) return SoakCounts{};
  return counts_[static_cast<std::size_t>(key + 1)];
}

// Clears the call counters only. The page counter runs on, so the rhythm of the injected faults
// does not start again.
void SoakPlatform::resetCounts() {
  std::lock_guard lock(mutex_);
  for (SoakCounts& counts : counts_) counts.fill(0);
}

// Takes the mutex itself, so it must not be called with the mutex held. A number outside the run
// is filed as Unknown under key -1 whatever the call was: with 200 keys, key 200 lands in slot 0,
// key 199 in slot 200.
void SoakPlatform::count(int key, SoakCall call) {
  if (key < 0 || key >= keys_) {
    key = -1;
    call = SoakCall::Unknown;
  }
  std::lock_guard lock(mutex_);
  ++counts_[static_cast<std::size_t>(key + 1)][static_cast<std::size_t>(call)];
}

server::Response SoakPlatform::handle(const server::Request& request) {
  const std::string_view path = request.path();
  const std::string_view query = request.rawQuery();
  const auto unknown = [&] {
    count(-1, SoakCall::Unknown);
    return json(404, "");
  };
  if (!path.starts_with(kPrefix)) return unknown();
  const std::string_view rest = path.substr(kPrefix.size());
  // Gives nullopt both for another route and for a bad key number, so the tests below simply fall
  // through to the next route and at last to unknown().
  const auto keyAfter = [&](std::string_view route) -> std::optional<int> {
    if (!rest.starts_with(route)) return std::nullopt;
    return numberAfter(fakes::percentDecode(rest.substr(route.size()), false), "soak-key-");
  };

  // The login calls: no authorisation.
  if (request.method == "POST" && rest == "login") {
    std::string username;
    std::string password;
    std::string_view form = request.body;
    // Takes one name=value field at a time; without a further '&' the field is the whole rest. The
    // min below matters for that last field, which has no separator to skip: removing one
    // character more than the view holds would be undefined.
    while (!form.empty()) {
      const std::string_view field = form.substr(0, form.find('&'));
      const std::size_t equals = field.find('=');
      const std::string name = fakes::percentDecode(field.substr(0, equals), true);
      const std::string value = equals == std::string_view::npos
                                    ? ""
                                    : fakes::percentDecode(field.substr(equals + 1), true);
      if (name == "username") username = value;
      if (name == "password") password = value;
      form.remove_prefix(std::min(form.size(), field.size() + 1));
    }
    const auto key = numberAfter(username, "soak-user-");
    // The number comes from the user name and the password must carry the same one: "soak-user-17"
    // logs in only with the password of key 17.
    if (!key || password != soakPassword(*key)) return unknown();
    count(*key, SoakCall::Login);
    const std::string k = std::to_string(*key);
    // The token ends in the key's number, which lets the keyholder call below check it without a
    // table of sessions.
    return json(200, envelope(200, {{"userId", "soak-uid-" + k},
                                    {"userName", username},
                                    {"firstName", ""},
                                    {"lastName", ""},
                                    {"token", kSoakTokenPrefix + k}}));
  }
  if (request.method == "GET" && rest.starts_with("keyholder/find/by/id/")) {
    const auto key = numberAfter(
        fakes::percentDecode(rest.substr(std::string_view("keyholder/find/by/id/").size()), false),
        "soak-uid-");
    if (!key || fakes::queryValue(query, "_token") != kSoakTokenPrefix + std::to_string(*key)) {
      return unknown();
    }
    count(*key, SoakCall::Keyholder);
    server::Response response =
        json(200, envelope(200, {{"userId", "soak-uid-" + std::to_string(*key)}}));
    // No route here asks for this cookie back. Its value starts with a prefix that runSoak
    // searches for in the service's output.
    response.headers.add("Set-Cookie", "JSESSIONID=" + std::string(kSoakCookiePrefix) +
                                           std::to_string(*key) + "; Path=/; HttpOnly");
    return response;
  }

  // Everything past this point needs the service's Basic credentials. A refusal is counted under
  // key -1, where the run expects no calls, so it shows up as a difference in the counts.
  if (request.headers.get("Authorization") != authorization_) {
    count(-1, SoakCall::Unknown);
    return json(401, "");
  }
  if (request.method == "GET") {
    if (const auto key = keyAfter("key/find/by/id/")) {
      count(*key, SoakCall::GetKey);
      return json(200, envelope(200, {{"keyId", soakKeyId(*key)},
                                      {"userId", "soak-uid-" + std::to_string(*key)},
                                      {"boxNo", ""},
                                      {"validated", true},
                                      {"swVersion", "1.0"}}));
    }
    if (const auto key = keyAfter("transaction/for/softkey/max/transaction/")) {
      count(*key, SoakCall::MaxEnd);
      return json(200, envelope(200, {{"maxEnd", 2000}}));
    }
    if (const auto key = keyAfter("transaction/for/softkey/id/")) {
      // Counts pages over all keys together, atomically because requests may run side by side:
      // with faultEvery 50, pages 50, 100 and 150 fail, whichever keys asked for them. With 0 or
      // less the counter is not touched and no page fails.
      if (faultEvery_ > 0 && ++pages_ % static_cast<std::uint64_t>(faultEvery_) == 0) {
        count(*key, SoakCall::PageFault);
        server::Response response;
        response.status = 502;
        response.headers.add("Content-Type", "text/html");
        response.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
        return response;
      }
      count(*key, SoakCall::Page);
      nlohmann::json list = nlohmann::json::array();
      for (int i = 0; i < kSoakPageSize; ++i) list.push_back(schedule(*key, i));
      // The list is the same for any limit and offset; the two are only echoed, or 0 when absent.
      return json(200, envelope(200, {{"list", list},
                                      {"count", kSoakPageSize},
                                      {"limit", queryNumber(query, "limit").value_or(0)},
                                      {"offset", queryNumber(query, "offset").value_or(0)}}));
    }
    if (rest == "lock/find/by/rf/or/serial") {
      // Only the radio id is used for the search; a call without it is unknown. An id below 10000
      // gives a negative key, which count files as Unknown.
      const auto rf = queryNumber(query, "lockRfId");
      if (!rf) return unknown();
      const int key = static_cast<int>(*rf - kRfBase);
      count(key, SoakCall::FindLock);
      return json(200, envelope(200, {{"lockId", "soak-lock-" + std::to_string(key)},
                                      {"rfId", *rf},
                                      {"serialNo", kSerialBase + key},
                                      {"description", "soak door"},
                                      {"longitude", nullptr},
                                      {"latitude", nullptr},
                                      {"state", "OPEN"},
                                      {"commissionState", "COMMISSIONED"},
                                      {"type", 0},
                                      {"commsInterface", "BT"},
                                      {"replacementRfId", nullptr},
                                      {"replacementSerialNo", nullptr}}));
    }
    return unknown();
  }
  if (request.method == "PUT") {
    if (const auto key = keyAfter("key/update/transstatus/by/id/")) {
      const auto status = fakes::queryValue(query, "status");
      if (status == "PENDING") {
        count(*key, SoakCall::Pending);
      } else if (status == "UPDATED") {
        count(*key, SoakCall::Updated);
      } else {
        return unknown();
      }
      return json(200, envelope(200, true));
    }
    if (rest.starts_with("lock/update/state/")) {
      // The id here is the "soak-lock-<k>" handed out by the find-lock answer, not the "L<i>" of a
      // transaction, so the call can be tied to its key.
      const auto key = numberAfter(
          fakes::percentDecode(rest.substr(std::string_view("lock/update/state/").size()), false),
          "soak-lock-");
      if (!key) return unknown();
      count(*key, SoakCall::LockState);
      return json(200, envelope(200, true));
    }
    if (rest.starts_with("lock/update/lastchange/")) {
      const auto key =
          numberAfter(fakes::percentDecode(
                          rest.substr(std::string_view("lock/update/lastchange/").size()), false),
                      "soak-lock-");
      if (!key) return unknown();
      count(*key, SoakCall::LastChange);
      return json(200, envelope(200, queryNumber(query, "lastUpdated").value_or(0)));
    }
    return unknown();
  }
  if (request.method == "POST" && rest == "elstaticlock") {
    // With exceptions off, bad JSON gives a discarded value, for which is_object is false. The
    // order of the tests below matters: reading an absent member of a const object is undefined,
    // so contains must come before the brackets.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    const auto key = body.is_object() && body.contains("keyId") && body["keyId"].is_string()
                         ? numberAfter(body["keyId"].get<std::string>(), "soak-key-")
                         : std::nullopt;
    if (!key) return unknown();
    count(*key, SoakCall::LogEvent);
    nlohmann::json logged = body;
    logged["logId"] = "log-" + std::to_string(*key);
    return json(200, envelope(201, logged));
  }
  return unknown();
}

}  // namespace faults
