// The key service's own work on a request that it relays to the platform, without the exchanges:
//
// BM_VerifyToken: the bearer token check of every protected route, on a session token of the
// form the login signs.
// BM_ReadDynamicReply: the dynamic transaction's reply, one schedule in an envelope, read as the
// route reads it.
// BM_ReadLockReply: a lock lookup's reply read in the two steps of a platform reply (the envelope,
// then its result), as the event pipeline reads its platform calls.
// BM_ReadSchedulePage: a transaction page of 1000 schedules read in place as the transaction list
// reads it: the envelope's result and each schedule by their own rules.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.h"
#include "core/web/jwt.h"
#include "wendal/orvan/lock.h"
#include "wendal/orvan/reply.h"
#include "wendal/orvan/schedule.h"

namespace {

constexpr std::string_view kSecret = "bench-secret";
constexpr std::int64_t kNow = 1700000000;

void BM_VerifyToken(benchmark::State& state) {
  const std::string claims =
      R"({"userId":"bench-user","sessionCookie":"JSESSIONID=bench","orvanToken":"bench-token",)"
      R"("keyId":"bench-key-1","exp":)" +
      std::to_string(kNow + 3600) + "}";
  const std::string token = web::signHS256Encoded(claims, kSecret).value();
  for (auto _ : state) {
    auto verified = web::verifyHS256(token, kSecret, kNow);
    if (!verified) state.SkipWithError("the token did not verify");
    benchmark::DoNotOptimize(verified);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyToken);

// The platform's schedule, as the benchmarks' stand-in platform writes it.
nlohmann::json schedule(std::size_t index) {
  return {{"transId", "trans-" + std::to_string(index)},
          {"transStart", 1000},
          {"transEnd", 2000},
          {"keyId", "key-1"},
          {"lockId", "lock-" + std::to_string(index % 50)},
          {"lockRfId", 4097},
          {"lockSerialNo", 8194},
          {"lockDescription", "front door"},
          {"lockLongitude", 18.5},
          {"lockLatitude", -33.25},
          {"scheduleOperation", "OPEN"},
          {"jobCard", nullptr},
          {"longitude", 1.5},
          {"latitude", 2.5},
          {"radius", nullptr}};
}

std::string envelope(const nlohmann::json& result) {
  return nlohmann::json{{"rc", 200}, {"rm", ""}, {"src", ""}, {"result", result}}.dump();
}

struct DynamicReply {
  std::optional<orvan::Schedule> Result;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("result", &DynamicReply::Result)};
  }
};

void BM_ReadDynamicReply(benchmark::State& state) {
  const std::string body = envelope(schedule(0));
  for (auto _ : state) {
    DynamicReply reply;
    benchmark::DoNotOptimize(json::decode(body, reply));
    benchmark::DoNotOptimize(reply.Result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadDynamicReply);

void BM_ReadLockReply(benchmark::State& state) {
  const std::string body = envelope({{"lockId", "lock-1"},
                                     {"rfId", 4097},
                                     {"serialNo", 8194},
                                     {"description", "front door"},
                                     {"longitude", 18.5},
                                     {"latitude", -33.25},
                                     {"state", "CLOSED"},
                                     {"commissionState", "COMMISSIONED"},
                                     {"type", 0},
                                     {"commsInterface", "BT"},
                                     {"replacementRfId", nullptr},
                                     {"replacementSerialNo", nullptr}});
  for (auto _ : state) {
    auto read = orvan::readResult<orvan::Lock>(body, orvan::EnvelopeKind::OrvanResult);
    if (!read.ok()) state.SkipWithError("the lock did not read");
    benchmark::DoNotOptimize(read.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadLockReply);

struct SchedulePage {
  std::vector<orvan::Schedule> List;
  std::int64_t Count = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("list", &SchedulePage::List), json::member("count", &SchedulePage::Count),
        json::member("limit", &SchedulePage::Limit), json::member("offset", &SchedulePage::Offset)};
  }
};

// "result" read where it stands, counting its lists as the transaction list does.
struct SchedulePageValue {
  SchedulePage page;
  std::size_t lists = 0;
  json::DecodeResult decodeJson(json::ValueText valueText) {
    return json::decodeFields(valueText, page,
                              [&](std::string_view key, bool) { lists += key == "list" ? 1 : 0; });
  }
};

struct PageEnvelope {
  std::int64_t Code = 0;
  std::string Message;
  std::string SomeResultCode;
  SchedulePageValue Result;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("rc", &PageEnvelope::Code),
                      json::member("rm", &PageEnvelope::Message),
                      json::member("src", &PageEnvelope::SomeResultCode),
                      json::member("result", &PageEnvelope::Result)};
  }
};

void BM_ReadSchedulePage(benchmark::State& state) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < 1000; ++i) list.push_back(schedule(i));
  const std::string body =
      envelope(nlohmann::json{{"list", list}, {"count", 1000}, {"limit", 1000}, {"offset", 0}});
  for (auto _ : state) {
    PageEnvelope read;
    if (!json::decode(body, read).ok() || read.Result.page.List.size() != 1000) {
      state.SkipWithError("the page did not read");
    }
    benchmark::DoNotOptimize(read.Result.page.List.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadSchedulePage);

}  // namespace

BENCHMARK_MAIN();
