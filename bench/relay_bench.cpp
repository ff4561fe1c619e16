// The key service's own work on a request that it relays to the platform, without the exchanges:
//
// BM_VerifyToken: the bearer token check of every protected route, on a session token of the
// form the login signs.
// BM_ReadDynamicReply: the dynamic transaction's reply, one schedule in an envelope, read as the
// route reads it.
// BM_ReadSchedulePage: a transaction page of 1000 schedules read in the two steps of a platform
// reply (the envelope, then its result), each schedule by its own tolerant rule.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.h"
#include "core/web/jwt.h"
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

void BM_ReadSchedulePage(benchmark::State& state) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < 1000; ++i) list.push_back(schedule(i));
  const std::string body =
      envelope(nlohmann::json{{"list", list}, {"count", 1000}, {"limit", 1000}, {"offset", 0}});
  for (auto _ : state) {
    auto read = orvan::readResult<SchedulePage>(body, orvan::EnvelopeKind::OrvanResult);
    if (!read.ok() || read.value.List.size() != 1000) state.SkipWithError("the page did not read");
    benchmark::DoNotOptimize(read.value.List.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadSchedulePage);

}  // namespace

BENCHMARK_MAIN();
