#include "wendal/handler/orvan_service.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/json/codec.h"
#include "core/log/log.h"
#include "core/text/percent.h"
#include "wendal/orvan/reply.h"

namespace handler {

namespace {

constexpr std::string_view kModule = "orvan-service";

// The three failure texts of one call; "{}" stands for the codec's error text.
struct FailureTexts {
  std::string_view encoding;
  std::string_view envelope;
  std::string_view result;
};

constexpr FailureTexts kFindLockTexts{"", "Could not unmarshal Orvan lock result. [{}]",
                                      "Could not unmarshal Orvan lock itself. [{}]"};
constexpr FailureTexts kAddLockTexts{"Could not marshal Orvan lock. [{}]",
                                     "Could not unmarshal Orvan lock service result. [{}]",
                                     "Could not unmarshal Orvan lock itself. [{}]"};
constexpr FailureTexts kLogEventTexts{"Could not marshal Orvan event. [{}]",
                                      "Could not unmarshal Orvan log service result. [{}]",
                                      "Could not unmarshal Orvan event itself. [{}]"};
constexpr FailureTexts kLockStateTexts{"Could not marshal Orvan lock state change. [{}]",
                                       "Could not unmarshal Orvan lock state service result. [{}]",
                                       "Could not unmarshal Orvan lock state result itself. [{}]"};
constexpr FailureTexts kLocationTexts{
    "Could not marshal Orvan lock position change. [{}]",
    "Could not unmarshal Orvan lock position service result. [{}]",
    "Could not unmarshal Orvan lock position result itself. [{}]"};
constexpr FailureTexts kLastChangeTexts{
    "", "Could not unmarshal Orvan last change update service result. [{}]",
    "Could not unmarshal Orvan last change update result itself. [{}]"};
constexpr FailureTexts kLatchReplacementTexts{
    "Could not marshal Orvan event for latch replacement update. [{}]",
    "Could not unmarshal Orvan latch replacement service result. [{}]",
    "Could not unmarshal Orvan latch replacement result itself. [{}]"};
constexpr FailureTexts kLockReplacementTexts{
    "Could not marshal Orvan event for lock replacement update. [{}]",
    "Could not unmarshal Orvan lock replacement service result. [{}]",
    "Could not unmarshal Orvan lock replacement result itself. [{}]"};

void logFailure(std::string_view text, const std::string& error) {
  LOG_ERROR().str("module", kModule).msg(fmt::format(fmt::runtime(text), error));
}

// The JSON body of a record, or nullopt after logging why it cannot be written.
template <class T>
std::optional<std::string> encodeBody(const T& record, const FailureTexts& texts) {
  json::EncodeResult encoded = json::encode(record);
  if (!encoded.ok()) {
    logFailure(texts.encoding, *encoded.error);
    return std::nullopt;
  }
  return std::move(encoded.text);
}

// Reads a reply body in both steps; on failure logs the step's text and gives nullopt, with the
// codec's error in `error` when given.
template <class T>
std::optional<T> readReply(const std::shared_ptr<strell::IWebResponse>& reply,
                           orvan::EnvelopeKind kind, const FailureTexts& texts,
                           std::string* error = nullptr) {
  static const std::string kNoBody;
  const std::string& body = reply ? reply->Body() : kNoBody;
  orvan::ReplyResult<T> read = orvan::readResult<T>(body, kind);
  if (read.ok()) return std::move(read.value);
  logFailure(read.failedAt == orvan::ReplyStep::Envelope ? texts.envelope : texts.result,
             read.message());
  if (error != nullptr) *error = read.message();
  return std::nullopt;
}

// The replacement calls send the event and read an event back.
bool putEvent(strell::HttpServicePool& pool, std::string path, const orvan::Event& event,
              const FailureTexts& texts) {
  std::optional<std::string> body = encodeBody(event, texts);
  if (!body) return false;
  const auto reply = pool.Put(std::move(path), std::move(body));
  return readReply<orvan::Event>(reply, orvan::EnvelopeKind::OrvanServiceResult, texts).has_value();
}

LockLookup notImplemented() {
  return LockLookup{nullptr, std::string("not implemented")};
}

}  // namespace

OrvanService::OrvanService(strell::HttpServicePool& httpService) : httpService(httpService) {}

std::shared_ptr<orvan::Lock> OrvanService::AddLock(const orvan::Lock& lock,
                                                   const std::string& keyId) {
  std::optional<std::string> body = encodeBody(lock, kAddLockTexts);
  if (!body) return nullptr;
  const auto reply = httpService.Post("/orvanservice/lock?keyId=" + text::escapeQueryValue(keyId),
                                      std::move(body));
  std::optional<orvan::Lock> stored =
      readReply<orvan::Lock>(reply, orvan::EnvelopeKind::OrvanServiceResult, kAddLockTexts);
  if (!stored) return nullptr;
  return std::make_shared<orvan::Lock>(std::move(*stored));
}

bool OrvanService::CheckReplacement(const std::string& lockId, const orvan::Event& event) {
  return putEvent(httpService,
                  "/orvanservice/lock/check/replacement/" + text::escapePathSegment(lockId), event,
                  kLockReplacementTexts);
}

LockLookup OrvanService::FindLockByRF(std::int64_t) {
  return notImplemented();
}

LockLookup OrvanService::FindLockByRFOrSerial(std::int64_t rfId, std::int32_t serial) {
  const auto reply = httpService.Get(fmt::format(
      "/orvanservice/lock/find/by/rf/or/serial?lockRfId={}&lockSerialNo={}", rfId, serial));
  std::string error;
  std::optional<orvan::Lock> found =
      readReply<orvan::Lock>(reply, orvan::EnvelopeKind::OrvanResult, kFindLockTexts, &error);
  if (!found) return LockLookup{nullptr, std::move(error)};
  return LockLookup{std::make_shared<orvan::Lock>(std::move(*found)), std::nullopt};
}

LockLookup OrvanService::FindLockBySerial(std::int32_t) {
  return notImplemented();
}

bool OrvanService::LogEvent(const orvan::Event& event) {
  std::optional<std::string> body = encodeBody(event, kLogEventTexts);
  if (!body) return false;
  const auto reply = httpService.Post("/orvanservice/elstaticlock", std::move(body));
  return readReply<orvan::Event>(reply, orvan::EnvelopeKind::OrvanServiceResult, kLogEventTexts)
      .has_value();
}

bool OrvanService::PossibleLatchReplacement(const std::string& lockId, const orvan::Event& event) {
  return putEvent(httpService,
                  "/orvanservice/lock/flag/latch/replacement/" + text::escapePathSegment(lockId),
                  event, kLatchReplacementTexts);
}

bool OrvanService::PossibleLockReplacement(const std::string& lockId, const orvan::Event& event) {
  return putEvent(httpService,
                  "/orvanservice/lock/flag/lock/replacement/" + text::escapePathSegment(lockId),
                  event, kLockReplacementTexts);
}

bool OrvanService::UpdateLastChange(const std::string& lockId, std::int32_t time) {
  const auto reply =
      httpService.Put(fmt::format("/orvanservice/lock/update/lastchange/{}?lastUpdated={}",
                                  text::escapePathSegment(lockId), time),
                      std::nullopt);
  return readReply<std::int32_t>(reply, orvan::EnvelopeKind::OrvanResult, kLastChangeTexts)
      .has_value();
}

bool OrvanService::UpdateLocation(const orvan::Lock& lock, std::int32_t time) {
  std::optional<std::string> body = encodeBody(lock, kLocationTexts);
  if (!body) return false;
  const auto reply = httpService.Put(
      fmt::format("/orvanservice/lock/update/location?lastUpdated={}", time), std::move(body));
  return readReply<orvan::Lock>(reply, orvan::EnvelopeKind::OrvanResult, kLocationTexts)
      .has_value();
}

bool OrvanService::UpdateLockState(const orvan::LockState& state) {
  std::optional<std::string> body = encodeBody(state, kLockStateTexts);
  if (!body) return false;
  const auto reply = httpService.Put(
      "/orvanservice/lock/update/state/" + text::escapePathSegment(state.LockID), std::move(body));
  return readReply<bool>(reply, orvan::EnvelopeKind::OrvanResult, kLockStateTexts).has_value();
}

bool OrvanService::UpdatePosition(const orvan::Lock&, float, float) {
  return false;
}

}  // namespace handler
