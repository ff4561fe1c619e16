// Throughput of a service pool against the fake peer on loopback, and the TCP connections the
// pool opens (one kept-alive connection per worker), with the peer answering at once and with a
// platform delay of 5 ms per answer; and the pool's queue and reply hand-off on its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/http/curl_exchange.h"
#include "core/log/log.h"
#include "strell/bounded_queue.h"
#include "strell/http_service_pool.h"
#include "strell/reply_slot.h"
#include "tests/fakes/fake_peer.h"

namespace {

using fakes::Answer;
using fakes::FakePeer;

constexpr const char* kBody = R"({"rc":0,"rm":"OK","src":"OK","result":{"id":42}})";

// Answers after `delay`. The handler sleeps on the connection's own thread, so the delayed
// answers of many connections overlap as they would at a slow platform.
void answerAfter(FakePeer& peer, std::chrono::milliseconds delay) {
  if (delay.count() == 0) {
    peer.on("GET", "/orvanservice/lock", Answer{200, kBody});
    return;
  }
  peer.on("GET", "/orvanservice/lock", fakes::Handler([delay](const fakes::RecordedRequest&) {
            std::this_thread::sleep_for(delay);
            return Answer{200, kBody};
          }));
}

std::shared_ptr<strell::HttpServicePool> makePool(const FakePeer& peer, std::int64_t workers) {
  strell::HttpSettings settings;
  settings.URL = peer.url() + "/orvanservice";
  settings.Max = workers;
  settings.Timeout = std::chrono::seconds(30);
  return strell::CreateHttpServicePool(settings, nullptr).pool;
}

// One peer and one pool per worker count, shared by the benchmark's caller threads.
struct Fixture {
  FakePeer peer;
  std::shared_ptr<strell::HttpServicePool> pool;
};

Fixture& fixtureFor(std::int64_t workers) {
  static std::mutex mutex;
  static auto* fixtures = new std::map<std::int64_t, std::unique_ptr<Fixture>>();
  std::lock_guard lock(mutex);
  std::unique_ptr<Fixture>& fixture = (*fixtures)[workers];
  if (!fixture) {
    fixture = std::make_unique<Fixture>();
    answerAfter(fixture->peer, std::chrono::milliseconds(0));
    fixture->pool = makePool(fixture->peer, workers);
  }
  return *fixture;
}

// Requests per second: many callers on a pool of range(0) workers.
void BM_PoolGet(benchmark::State& state) {
  Fixture& fixture = fixtureFor(state.range(0));
  for (auto _ : state) {
    const auto reply = fixture.pool->Get("/lock");
    if (reply->Code() != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(reply->Body().data());
  }
  state.SetItemsProcessed(state.iterations());
  // Counters add up over the caller threads; this one is the same in each.
  state.counters["workers"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PoolGet)->Arg(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PoolGet)->Arg(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_PoolGet)->Arg(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_PoolGet)->Arg(64)->Threads(256)->UseRealTime();

// The same exchange without the pool: each caller thread with an easy handle of its own, on the
// same peer; with as many threads as workers this is the limit of BM_PoolGet/<workers>.
void BM_CurlExchangeGet(benchmark::State& state) {
  Fixture& fixture = fixtureFor(state.threads());
  http::CurlExchange exchange;
  http::Request request;
  request.url = fixture.peer.url() + "/orvanservice/lock";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  for (auto _ : state) {
    const http::Result result = exchange.perform(request);
    if (result.status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(result.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlExchangeGet)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();

// 10,000 requests from four callers per worker on a fresh peer that answers after range(1)
// milliseconds: the TCP connections the pool opened, which keep-alive holds at the worker count,
// and the requests per second (with a delay d at most workers / d).
void BM_PoolConnectionsFor10000Requests(benchmark::State& state) {
  constexpr int kRequests = 10000;
  const std::int64_t workers = state.range(0);
  const std::chrono::milliseconds delay(state.range(1));
  for (auto _ : state) {
    FakePeer peer;
    answerAfter(peer, delay);
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    {
      auto pool = makePool(peer, workers);
      std::vector<std::thread> callers;
      for (std::int64_t i = 0; i < 4 * workers; ++i) {
        callers.emplace_back([&] {
          while (next.fetch_add(1) < kRequests) {
            if (pool->Get("/lock")->Code() != 200) ++failed;
          }
        });
      }
      for (std::thread& caller : callers) caller.join();
    }
    state.counters["tcp_connections"] = static_cast<double>(peer.connectionCount());
    state.counters["failed"] = failed.load();
  }
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["delay_ms"] = static_cast<double>(delay.count());
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_PoolConnectionsFor10000Requests)
    ->ArgNames({"workers", "delay_ms"})
    ->ArgsProduct({{1, 4, 16, 64}, {0, 5}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The pool's hand-off alone, without HTTP: callers queue a call that carries its own reply slot
// and wait on it, range(0) workers take calls from the bounded queue (four places per worker, as
// in the pool) and answer at once. Measures the queue's and the slot's waits and wake-ups.
struct HandOffCall {
  int question = 0;
  std::shared_ptr<strell::ReplySlot<int>> reply;
};

struct HandOff {
  explicit HandOff(std::int64_t workers) : work(static_cast<std::size_t>(4 * workers)) {
    for (std::int64_t i = 0; i < workers; ++i) {
      threads.emplace_back([this] {
        while (std::optional<std::unique_ptr<HandOffCall>> call = work.pop()) {
          (*call)->reply->push(2 * (*call)->question);
        }
      });
    }
  }
  strell::BoundedQueue<std::unique_ptr<HandOffCall>> work;
  std::vector<std::thread> threads;
};

HandOff& handOffFor(std::int64_t workers) {
  static std::mutex mutex;
  static auto* handOffs = new std::map<std::int64_t, std::unique_ptr<HandOff>>();
  std::lock_guard lock(mutex);
  std::unique_ptr<HandOff>& handOff = (*handOffs)[workers];
  if (!handOff) handOff = std::make_unique<HandOff>(workers);
  return *handOff;
}

void BM_QueueHandOff(benchmark::State& state) {
  HandOff& handOff = handOffFor(state.range(0));
  int question = 0;
  for (auto _ : state) {
    auto reply = std::make_shared<strell::ReplySlot<int>>();
    auto call = std::make_unique<HandOffCall>();
    call->question = ++question;
    call->reply = reply;
    if (!handOff.work.push(std::move(call)) || reply->pop() != 2 * question) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueHandOff)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_QueueHandOff)->Arg(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_QueueHandOff)->Arg(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_QueueHandOff)->Arg(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_QueueHandOff)->Arg(64)->Threads(256)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  logging::configure(logging::Level::Error, logging::Form::Json, "pool_bench");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
