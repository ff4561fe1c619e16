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

#include "bench/platform_samples.h"
#include "core/json/codec.h"
#include "core/web/jwt.h"
#include "wendal/orvan/lock.h"
#include "wendal/orvan/reply.h"
#include "wendal/orvan/schedule.h"
#include "wendal/service/transaction_replies.h"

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

std::string envelope(const nlohmann::json& result) {
  return bench::envelope(200, result);
}

void BM_ReadDynamicReply(benchmark::State& state) {
  const std::string body = envelope(bench::schedule(0));
  for (auto _ : state) {
    service::DynamicReply reply;
    benchmark::DoNotOptimize(json::decode(body, reply));
    benchmark::DoNotOptimize(reply.Result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadDynamicReply);

void BM_ReadLockReply(benchmark::State& state) {
  const std::string body = envelope(bench::lock());
  for (auto _ : state) {
    auto read = orvan::readResult<orvan::Lock>(body, orvan::EnvelopeKind::OrvanResult);
    if (!read.ok()) state.SkipWithError("the lock did not read");
    benchmark::DoNotOptimize(read.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadLockReply);

void BM_ReadSchedulePage(benchmark::State& state) {
  const std::string body = envelope(bench::schedulePage(1000));
  for (auto _ : state) {
    service::PageEnvelope read;
    if (!json::decode(body, read).ok() || read.Result.schedules.size() != 1000) {
      state.SkipWithError("the page did not read");
    }
    benchmark::DoNotOptimize(read.Result.schedules.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadSchedulePage);

}  // namespace

BENCHMARK_MAIN();
