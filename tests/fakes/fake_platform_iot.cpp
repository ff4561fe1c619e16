/*
 * Answers the platform's device and frame calls for tests and turns the recorded traffic into
 * values a test can check. The constructor ties paths to answers on peer_; the setters swap the
 * state behind those answers, and mutex_ guards it on both sides. A call to the device path goes
 * through deviceAnswer, which tells lookups from pages by the query and prefers scripted answers
 * to the registered list. The request getters and waits take no lock here, because they read only
 * what peer_ recorded. The query and percent-escape helpers also serve the Sigfox and ThingPark
 * fakes.
 */
#include "tests/fakes/fake_platform_iot.h"

#include <algorithm>
#include <charconv>

namespace fakes {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Answer jsonAnswer(const std::string& body) {
  return Answer{200, body, {{"Content-Type", "application/json"}}};
}

// Hands out a script in order, then keeps repeating its end: two answers asked for at index 0, 1
// and 2 give the first, the second and the second again. The list must not be empty, since size()
// - 1 would wrap around; the setters ensure this by adding a 404. Callers hold the mutex, because
// the index is shared between requests.
Answer nextOf(const std::vector<Answer>& answers, std::size_t& index) {
  const Answer& answer = answers[std::min(index, answers.size() - 1)];
  ++index;
  return answer;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both hex digits inside the text. "%2F" gives 2 * 16 + 15 = 47, a slash,
    // while "%G1" or a "%4" at the end falls through and is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (plusIsBlank && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Leaves communication and type at their default of 3 and registered at true.
PlatformDevice registeredSigfoxDevice(std::int64_t id, std::string euid, std::string pac) {
  PlatformDevice d;
  d.id = id;
  d.euid = std::move(euid);
  d.pac = std::move(pac);
  d.lastUpdated = 1690000000;
  return d;
}

PlatformDevice pendingDevice(std::int64_t id, std::int64_t communication, std::string euid) {
  PlatformDevice d;
  d.id = id;
  d.communication = communication;
  d.type = 10 + communication;
  d.euid = std::move(euid);
  d.appid = "app-" + std::to_string(id);
  d.appkey = "secret-appkey-" + std::to_string(id);
  d.pac = "secret-pac-" + std::to_string(id);
  return d;
}

nlohmann::json PlatformDevice::toJson() const {
  return nlohmann::json{{"DeviceId", id},
                        {"DeviceDescription", ""},
                        {"DeviceCommunication", communication},
                        {"DeviceName", name},
                        {"DeviceType", type},
                        {"euid", euid},
                        {"appid", appid},
                        {"appkey", appkey},
                        {"netid", ""},
                        {"DeviceLastUpdated", lastUpdated},
                        {"DeviceCreatedOn", 0},
                        {"DeviceRegistered", registered},
                        {"DeviceNodes", nlohmann::json::array()},
                        {"pac", pac}};
}

std::string platformEnvelope(const nlohmann::json& result) {
  nlohmann::json envelope{{"rc", 200}, {"rm", "OK"}, {"src", "SUCCESS"}, {"result", result}};
  return envelope.dump();
}

nlohmann::json platformPage(const std::vector<PlatformDevice>& devices, std::int64_t limit,
                            std::int64_t offset) {
  // Starts as an array because a default json value is null, and a page without devices must carry
  // [].
  nlohmann::json list = nlohmann::json::array();
  for (const PlatformDevice& device : devices) list.push_back(device.toJson());
  // The count covers this page, not the whole collection: of five devices, offset 4 and limit 2
  // leave one in the list and a count of 1.
  return nlohmann::json{
      {"list", list}, {"count", devices.size()}, {"limit", limit}, {"offset", offset}};
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" inside a value cannot cut it
    // short. The first pair whose decoded name matches wins. A name without "=" counts as present
    // with an empty value, which differs from nullopt.
    if (percentDecode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : percentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::int64_t queryNumber(std::string_view query, std::string_view name, std::int64_t fallback) {
  const std::optional<std::string> text = queryValue(query, name);
  if (!text) return fallback;
  std::int64_t value = fallback;
  // Reads only the leading digits, so "12abc" gives 12. With no number, or one too large for 64
  // bits, from_chars leaves value untouched and the fallback stands.
  std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

HeaderList headersWithout(const RecordedRequest& request,
                          std::initializer_list<std::string_view> skipped) {
  HeaderList kept;
  for (const auto& [name, value] : request.headers) {
    bool skip = false;
    for (std::string_view s : skipped) skip = skip || name == s;
    if (!skip) kept.emplace_back(name, value);
  }
  return kept;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Moving on by one character, not by the length of the part, is what counts overlaps: "aa"
  // stands in "aaa" at 0 and 1, giving 2. An empty part matches at each position and at the end,
  // so "ab" gives 3.
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The handlers capture this and read the members when a request arrives, so a setter called after
// construction still changes later answers.
FakePlatformIot::FakePlatformIot() : updateAnswer_{200, R"({"rc":200,"rm":"OK","src":"SUCCESS"})"} {
  peer_.on("*", std::string(kDevicePath),
           [this](const RecordedRequest& request) { return deviceAnswer(request); });
  peer_.on("*", std::string(kUpdatePath), [this](const RecordedRequest&) {
    // The returned copy is made before the guard is released, so setUpdateAnswer cannot change the
    // answer halfway through.
    std::lock_guard lock(mutex_);
    return updateAnswer_;
  });
  peer_.on("*", std::string(kRegisterPath), [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const PlatformDevice& device : pendingRegistrations_) list.push_back(device.toJson());
    return jsonAnswer(platformEnvelope(list));
  });
  peer_.on("*", std::string(kDeletePendingPath), [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const PlatformDevice& device : pendingDeletions_) list.push_back(device.toJson());
    return jsonAnswer(platformEnvelope(list));
  });
  // Confirmations get fixed answers and change no state. A confirmed device stays on its pending
  // list until the test sets a new one.
  peer_.on("*", std::string(kRegisteredPath), Answer{200, R"({"rc":200})"});
  peer_.on("*", std::string(kDeletedPath), Answer{200, R"({"rc":200})"});
}

Answer FakePlatformIot::deviceAnswer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const std::optional<std::string> euid = queryValue(request.query, "euid");
  const std::int64_t offset = queryNumber(request.query, "offset", 0);
  const std::int64_t limit = queryNumber(request.query, "limit", 1000);
  // The mere presence of "euid" selects the lookup. It returns each registered device with that
  // identifier, duplicates included; limit and offset are echoed in the page record but do not cut
  // the result.
  if (euid) {
    if (lookupAnswers_) return nextOf(*lookupAnswers_, lookupAnswerIndex_);
    std::vector<PlatformDevice> found;
    for (const PlatformDevice& device : registered_) {
      if (device.euid == *euid) found.push_back(device);
    }
    return jsonAnswer(platformEnvelope(platformPage(found, limit, offset)));
  }
  if (pageAnswers_) return nextOf(*pageAnswers_, pageAnswerIndex_);
  std::vector<PlatformDevice> page;
  // With five devices, offset 4 and limit 2 visit index 4 only, and an offset of 5 or more gives
  // an empty page. A negative offset starts at index 0 but still ends at offset + limit, so -1 and
  // 3 give indexes 0 and 1.
  for (std::int64_t i = std::max<std::int64_t>(offset, 0);
       i < static_cast<std::int64_t>(registered_.size()) && i < offset + limit; ++i) {
    page.push_back(registered_[static_cast<std::size_t>(i)]);
  }
  return jsonAnswer(platformEnvelope(platformPage(page, limit, offset)));
}

void FakePlatformIot::setRegisteredDevices(std::vector<PlatformDevice> devices) {
  std::lock_guard lock(mutex_);
  registered_ = std::move(devices);
}

// A script outranks registered_ for pages and no setter removes it, so later calls of
// setRegisteredDevices no longer affect them. Setting a new script starts again at its first
// answer.
void FakePlatformIot::setDevicePageAnswers(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  if (answers.empty()) answers.push_back(Answer{404, ""});
  pageAnswers_ = std::move(answers);
  pageAnswerIndex_ = 0;
}

void FakePlatformIot::setLookupAnswers(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  if (answers.empty()) answers.push_back(Answer{404, ""});
  lookupAnswers_ = std::move(answers);
  lookupAnswerIndex_ = 0;
}

void FakePlatformIot::setUpdateAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  updateAnswer_ = std::move(answer);
}

void FakePlatformIot::setPendingRegistrations(std::vector<PlatformDevice> devices) {
  std::lock_guard lock(mutex_);
  pendingRegistrations_ = std::move(devices);
}

void FakePlatformIot::setPendingDeletions(std::vector<PlatformDevice> devices) {
  std::lock_guard lock(mutex_);
  pendingDeletions_ = std::move(devices);
}

std::vector<RecordedRequest> FakePlatformIot::requestsTo(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : peer_.requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<std::int64_t> FakePlatformIot::confirmedIds(std::string_view path) const {
  std::vector<std::int64_t> ids;
  for (const RecordedRequest& request : requestsTo(path)) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object and so becomes -1. Each request thus keeps its place in the result.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    ids.push_back(body.is_object() ? body.value("DeviceId", std::int64_t{-1}) : -1);
  }
  return ids;
}

std::vector<RecordedRequest> FakePlatformIot::devicePageRequests() const {
  std::vector<RecordedRequest> pages;
  for (RecordedRequest& request : requestsTo(kDevicePath)) {
    if (!queryValue(request.query, "euid")) pages.push_back(std::move(request));
  }
  return pages;
}

std::vector<RecordedRequest> FakePlatformIot::lookupRequests() const {
  std::vector<RecordedRequest> lookups;
  for (RecordedRequest& request : requestsTo(kDevicePath)) {
    if (queryValue(request.query, "euid")) lookups.push_back(std::move(request));
  }
  return lookups;
}

std::vector<std::string> FakePlatformIot::frames() const {
  std::vector<std::string> bodies;
  for (const RecordedRequest& request : requestsTo(kUpdatePath)) bodies.push_back(request.body);
  return bodies;
}

bool FakePlatformIot::waitForFrames(std::size_t count, std::chrono::milliseconds deadline) const {
  // Each check counts the recorded requests afresh. The count is a total, not the number arriving
  // after this call, so to wait for two more frames after three, pass 5.
  return waitUntil([&] { return frames().size() >= count; }, deadline);
}

bool FakePlatformIot::waitForDevicePageRequests(std::size_t count,
                                                std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return devicePageRequests().size() >= count; }, deadline);
}

bool FakePlatformIot::waitForRequestsTo(std::string_view path, std::size_t count,
                                        std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return requestsTo(path).size() >= count; }, deadline);
}

}  // namespace fakes
