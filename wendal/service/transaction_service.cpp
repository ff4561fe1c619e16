#include "wendal/service/transaction_service.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/json/codec.h"
#include "core/log/line_writer.h"
#include "core/log/log.h"
#include "core/text/percent.h"
#include "wendal/orvan/field_values.h"
#include "wendal/orvan/reply.h"
#include "wendal/service/transaction_replies.h"

namespace service {

namespace {

constexpr std::string_view kModule = "transaction-service";
constexpr std::int64_t kRequestNotBuilt = 513;
constexpr std::int64_t kRequestNotSent = 514;

bool statusIn(const std::shared_ptr<strell::IWebResponse>& reply, std::int64_t low,
              std::int64_t high) {
  return reply && reply->Code() >= low && reply->Code() <= high;
}

// The envelope as far as it decodes; its failures are not reported.
orvan::OrvanResult readEnvelope(const std::shared_ptr<strell::IWebResponse>& reply) {
  orvan::OrvanResult envelope;
  if (reply) (void)json::decode(reply->Body(), envelope);
  return envelope;
}

// The path of the dynamic transaction query, made in one allocation.
std::string dynamicPath(const std::string& keyId, std::int64_t apRfId) {
  constexpr std::string_view kPrefix = "/orvanservice/dynamic/for/softkey/";
  constexpr std::string_view kQuery = "?apRfId=";
  const std::string segment = text::escapePathSegment(keyId);
  char digits[24];
  const auto [digitsEnd, ignored] = std::to_chars(digits, digits + sizeof digits, apRfId);
  std::string path;
  path.reserve(kPrefix.size() + segment.size() + kQuery.size() +
               static_cast<std::size_t>(digitsEnd - digits));
  path.append(kPrefix).append(segment).append(kQuery).append(digits, digitsEnd);
  return path;
}

// Whether `body`, which passed the syntax check, is one JSON object.
bool startsWithObject(std::string_view body) {
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && body[start] == '{';
}

}  // namespace

ErrorKeyNotActive::ErrorKeyNotActive(std::string keyId)
    : Error(fmt::format("key [{}] not validated", keyId)), keyId(std::move(keyId)) {}

bool IsKeyNotActive(const ErrorPtr& error) {
  return dynamic_cast<const ErrorKeyNotActive*>(error.get()) != nullptr;
}

ErrorPlatformUnavailable::ErrorPlatformUnavailable(std::int64_t code)
    : Error(fmt::format("could not retrieve transactions, no usable answer from the platform ({})",
                        code)),
      code(code) {}

OrvanTransactionService::OrvanTransactionService(strell::HttpServicePool& httpService)
    : httpService(httpService) {}

SchedulesResult OrvanTransactionService::GetTransactions(const std::string& keyId,
                                                         std::int64_t offset, std::int64_t limit) {
  const auto reply =
      httpService.Get(fmt::format("/orvanservice/transaction/for/softkey/id/{}?offset={}&limit={}",
                                  text::escapePathSegment(keyId), offset, limit));
  // Without an answer the key's transactions are unknown, not empty: no reply, a body that is no
  // envelope at all (an error page, a body cut off, no body), or a failure status whose envelope
  // says nothing of the key's transactions.
  const auto unavailable = [&] {
    return SchedulesResult{
        {},
        std::make_shared<const ErrorPlatformUnavailable>(reply ? reply->Code() : kRequestNotSent)};
  };
  if (!reply || reply->Code() == kRequestNotBuilt || reply->Code() == kRequestNotSent) {
    return unavailable();
  }
  PageEnvelope envelope;
  // Failures of the envelope other than text that is not JSON are not reported.
  const json::DecodeResult read = json::decode(reply->Body(), envelope);
  if (read.isSyntaxError() || !startsWithObject(reply->Body())) return unavailable();
  if (envelope.Code != 200 && envelope.SomeResultCode == orvan::kResultCodeKeySuspended) {
    LOG_ERROR().str("module", kModule).msg(fmt::format("Key [{}] suspended", keyId));
    return {{}, std::make_shared<const ErrorKeyNotActive>(keyId)};
  }
  if (!statusIn(reply, 200, 299) && (!envelope.Result.present || envelope.Result.isNull)) {
    return unavailable();
  }
  PageResultValue& page = envelope.Result;
  // Without "result" there is no list either: the empty text, which is no JSON.
  if (!page.present) page.listDecoded = json::decode(std::string_view{}, page.schedules);
  if (!page.listDecoded.ok()) {
    logging::writeStandardOutput(fmt::format("not un {}\n", page.listDecoded.message()));
    return {{}, nullptr};
  }
  return {std::move(page.schedules), nullptr};
}

MaxEndResult OrvanTransactionService::GetMaxEndTransaction(const std::string& keyId) {
  const auto reply = httpService.Get("/orvanservice/transaction/for/softkey/max/transaction/" +
                                     text::escapePathSegment(keyId));
  if (!statusIn(reply, 200, 209)) return {{}, NewError("could not retrieve transaction end")};
  const orvan::OrvanResult envelope = readEnvelope(reply);
  orvan::MaxTimeResponse maxEnd;
  (void)orvan::decodeResult(envelope.Result, maxEnd);
  return {maxEnd, nullptr};
}

DynamicResult OrvanTransactionService::GetDynamicTransaction(const std::string& keyId,
                                                             std::int64_t apRfId) {
  const auto reply = httpService.Get(dynamicPath(keyId, apRfId));
  if (!statusIn(reply, 200, 209))
    return {std::nullopt, NewError("could not retrieve transaction end")};
  // Failures of the envelope are not reported; a body that does not read gives no schedule.
  DynamicReply dynamic;
  (void)json::decode(reply->Body(), dynamic);
  return {std::move(dynamic.Result), nullptr};
}

}  // namespace service
