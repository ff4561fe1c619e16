#include "wendal/service/key_service.h"

#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/json/codec.h"
#include "core/log/log.h"
#include "core/text/percent.h"
#include "core/text/six_decimals.h"
#include "wendal/orvan/envelope.h"
#include "wendal/orvan/field_values.h"
#include "wendal/orvan/key.h"
#include "wendal/orvan/reply.h"

namespace service {

namespace {

// Key calls log under the first name and notifications under the second; the tests check both
// texts.
constexpr std::string_view kKeyModule = "service-key";
constexpr std::string_view kEventModule = "orvan-service";

void logError(std::string_view module, std::string message) {
  LOG_ERROR().str("module", module).msg(message);
}

// Both bounds are inclusive, and a null reply is in no range.
bool statusIn(const std::shared_ptr<strell::IWebResponse>& reply, std::int64_t low,
              std::int64_t high) {
  return reply && reply->Code() >= low && reply->Code() <= high;
}

// The fallback is static so that the returned reference stays valid after the call. Otherwise the
// reference points into the reply, which must be kept alive while it is used.
const std::string& bodyOf(const std::shared_ptr<strell::IWebResponse>& reply) {
  static const std::string kNoBody;
  return reply ? reply->Body() : kNoBody;
}

dto::Key emptyKey() {
  return dto::Key{};
}

// The key API's record of a platform key: no position, Active always set.
dto::Key fromPlatformKey(const orvan::Key& key) {
  dto::Key out;
  out.ID = key.KeyID;
  out.Version = key.SWVersion;
  out.BoxNo = key.KeyBoxNo;
  out.Active = key.Validated.value_or(false);
  out.UserID = key.UserID;
  out.AllowACL = key.AllowACL.value_or(false);
  return out;
}

// The body of a key creation or update: the user is never sent, the platform sets validation.
orvan::Key toPlatformKey(const dto::Key& key) {
  orvan::Key out;
  out.KeyID = key.ID;
  // The three blank fields don't travel alike: the user goes out as an empty string, validation as
  // null, and the ACL flag is left out of the body altogether.
  out.UserID = "";
  out.KeyBoxNo = key.BoxNo;
  out.Validated = std::nullopt;
  out.SWVersion = key.Version;
  out.CommsInterface = std::string(orvan::kCommsInterfaceBT);
  out.AllowACL = std::nullopt;
  return out;
}

// The views don't own their text, so they must point at literals or other storage that outlives
// the call. The log text is used as a format string with one argument; a second placeholder would
// make fmt throw.
struct KeyWriteTexts {
  std::string_view statusFailed;  // error
  std::string_view rcFailedLog;   // log, "{}" the envelope
  std::string_view rcFailed;      // error
};

constexpr KeyWriteTexts kCreateTexts{"could not create key", "Could not create key on Orvan. [{}]",
                                     "unknown error when creating key"};
constexpr KeyWriteTexts kUpdateTexts{"could not update key", "Could not update key on Orvan. [{}]",
                                     "unknown error when updating key"};

// Creation and update: status exactly 200, then rc exactly 201, then the key in "result".
KeyResult writeKey(const std::shared_ptr<strell::IWebResponse>& reply, const KeyWriteTexts& texts) {
  // The status is tested first, so a reply with status 201 and rc 201 still fails. This failure is
  // not logged, unlike a wrong rc.
  if (!reply || reply->Code() != 200)
    return {emptyKey(), NewError(std::string(texts.statusFailed))};
  orvan::OrvanServiceResult envelope;
  (void)json::decode(reply->Body(), envelope);  // a partial envelope still counts
  // A body that is not JSON also ends here, since its envelope never gets the code 201.
  if (envelope.Code != 201) {
    // fmt::runtime is needed because the format text arrives as a parameter and can't be checked
    // at compile time.
    logError(kKeyModule, fmt::format(fmt::runtime(texts.rcFailedLog), json::v(envelope)));
    return {emptyKey(), NewError(std::string(texts.rcFailed))};
  }
  orvan::Key key;
  const json::DecodeResult decoded = orvan::decodeResult(envelope.Result, key);
  // A reply without "result" fails here, although its status and rc were both right.
  if (!decoded.ok()) return {emptyKey(), NewError(decoded.message())};
  return {fromPlatformKey(key), nullptr};
}

// The status-only updates: a status from 200 to 209 is success, the body is not read.
FlagResult statusOnly(const std::shared_ptr<strell::IWebResponse>& reply, std::string_view logText,
                      std::string_view errorText) {
  // The range ends at 209, not 299: a reply of 210 is logged and reported as a failure.
  if (statusIn(reply, 200, 209)) return {true, nullptr};
  logError(kKeyModule, fmt::format(fmt::runtime(logText), strell::FormatReply(reply)));
  return {false, NewError(std::string(errorText))};
}

}  // namespace

OrvanKeyService::OrvanKeyService(strell::HttpServicePool& httpService) : httpService(httpService) {}

KeyResult OrvanKeyService::GetKey(const std::string& keyId) {
  // The id is escaped as a single path segment, so "c/d" becomes "c%2Fd" and does not add a level
  // to the path.
  const auto reply =
      httpService.Get("/orvanservice/key/find/by/id/" + text::escapePathSegment(keyId));
  if (!reply || reply->Code() != 200) return {emptyKey(), NewError("key not found")};
  orvan::OrvanResult envelope;
  (void)json::decode(reply->Body(), envelope);  // a partial envelope still counts
  // A lookup expects rc 200 where writes expect 201. A wrong status, a wrong rc and an unreadable
  // body all give the same error, and none is logged.
  if (envelope.Code != 200) return {emptyKey(), NewError("key not found")};
  orvan::Key key;
  const json::DecodeResult decoded = orvan::decodeResult(envelope.Result, key);
  if (!decoded.ok()) return {emptyKey(), NewError(decoded.message())};
  return {fromPlatformKey(key), nullptr};
}

KeyResult OrvanKeyService::CreateKey(const dto::Key& key) {
  // The key is encoded before the call, so an encoding failure sends nothing.
  json::EncodeResult body = json::encode(toPlatformKey(key));
  if (!body.ok()) return {emptyKey(), NewError(*body.error)};
  return writeKey(httpService.Post("/orvanservice/key", std::move(body.text)), kCreateTexts);
}

KeyResult OrvanKeyService::UpdateKey(const dto::Key& key) {
  json::EncodeResult body = json::encode(toPlatformKey(key));
  if (!body.ok()) return {emptyKey(), NewError(*body.error)};
  return writeKey(httpService.Put("/orvanservice/key", std::move(body.text)), kUpdateTexts);
}

FlagResult OrvanKeyService::AssignKeyToUser(const std::string& keyId, const std::string& userId) {
  // Escaping keeps each value inside its own parameter: the id "k&userId=x" goes out as
  // "k%26userId%3Dx" and cannot add a second userId. The empty body argument means that the query
  // string carries everything.
  const auto reply =
      httpService.Put(fmt::format("/orvanservice/key/assign?keyId={}&userId={}",
                                  text::escapeQueryValue(keyId), text::escapeQueryValue(userId)),
                      std::nullopt);
  return statusOnly(reply, "Could not assign key to user. [{}]", "could not assign key to user");
}

FlagResult OrvanKeyService::UpdateCoordinates(const std::string& keyId, float longitude,
                                              float latitude) {
  const auto reply =
      httpService.Put(fmt::format("/orvanservice/key/updatePos?keyId={}&lon={}&lat={}",
                                  text::escapeQueryValue(keyId), text::sixDecimals(longitude),
                                  text::sixDecimals(latitude)),
                      std::nullopt);
  return statusOnly(reply, "Could not update key coordinates. [{}]",
                    "could not update key coordinates");
}

FlagResult OrvanKeyService::UpdateTransactionStatus(const std::string& keyId,
                                                    const std::string& status) {
  const auto reply =
      httpService.Put(fmt::format("/orvanservice/key/update/transstatus/by/id/{}?status={}",
                                  text::escapePathSegment(keyId), text::escapeQueryValue(status)),
                      std::nullopt);
  return statusOnly(reply, "Could not update key transaction status. [{}]",
                    "could not update key transaction status");
}

// A key without a position is logged at 0, 0, the same values the other notifications send.
FlagResult OrvanKeyService::KeyLogin(const dto::Key& key) {
  return logOrvanEvent(orvan::NewOrvanEvent(key.ID, orvan::kNotificationKeyLogin,
                                            key.Longitude.value_or(0), key.Latitude.value_or(0)));
}

FlagResult OrvanKeyService::TransactionDownloaded(const std::string& keyId, bool success) {
  return logOrvanEvent(orvan::NewOrvanEvent(keyId,
                                            success ? orvan::kNotificationTransactionsDownloaded
                                                    : orvan::kNotificationTransactionDownloadFailed,
                                            0, 0));
}

FlagResult OrvanKeyService::EventUploaded(const std::string& keyId, bool success) {
  return logOrvanEvent(orvan::NewOrvanEvent(
      keyId, success ? orvan::kNotificationEventsUploaded : orvan::kNotificationEventUploadFailed,
      0, 0));
}

// Neither the status nor "rc" is tested: a reply that reads as the envelope with an event in
// "result" is success.
FlagResult OrvanKeyService::logOrvanEvent(const orvan::Event& event) {
  json::EncodeResult body = json::encode(event);
  if (!body.ok()) {
    logError(kEventModule, fmt::format("Could not marshal key login event. [{}]", *body.error));
    return {false, NewError(*body.error)};
  }
  const auto reply = httpService.Post("/orvanservice/elstaticlock", std::move(body.text));
  // A null reply is read as an empty body, so a platform that did not answer fails at the envelope
  // step and needs no check of its own.
  orvan::ReplyResult<orvan::Event> read =
      orvan::readResult<orvan::Event>(bodyOf(reply), orvan::EnvelopeKind::OrvanServiceResult);
  if (read.failedAt == orvan::ReplyStep::Envelope) {
    logError(kEventModule, fmt::format("Could not unmarshal Orvan login event service result. [{}]",
                                       read.message()));
    return {false, NewError(read.message())};
  }
  // Both steps return the decoder's message as the error; only the log text tells whether the
  // envelope or the event inside it was unreadable.
  if (read.failedAt == orvan::ReplyStep::Result) {
    logError(kEventModule,
             fmt::format("Could not unmarshal Orvan event itself. [{}]", read.message()));
    return {false, NewError(read.message())};
  }
  return {true, nullptr};
}

}  // namespace service
