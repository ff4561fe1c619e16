// Encoding and decoding a list of 1000 records, the size of a large event upload; the syntax check
// alone over the same text; and a page of 1000 records that read themselves by their own rule
// inside an envelope that does the same, the shape of the platform's transaction pages.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/codec.h"

namespace {

// Times a JSON codec in both directions on the same fixed records. The member table in the record
// type ties each field to its JSON key, and both benchmarks go through it. One encodes the list
// over and over; the other first encodes it once, untimed, and then decodes that text. Both report
// throughput in bytes of JSON text.
struct BenchEvent {
  std::int64_t ID = 0;
  std::string KeyId;
  std::int64_t Type = 0;
  std::int64_t RF = 0;
  std::int32_t Serial = 0;
  std::int32_t Time = 0;
  std::optional<float> Longitude;
  std::optional<float> Latitude;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &BenchEvent::ID, json::omitEmpty),
                      json::member("keyId", &BenchEvent::KeyId, json::omitEmpty),
                      json::member("type", &BenchEvent::Type, json::omitEmpty),
                      json::member("rfId", &BenchEvent::RF, json::omitEmpty),
                      json::member("serial", &BenchEvent::Serial, json::omitEmpty),
                      json::member("time", &BenchEvent::Time, json::omitEmpty),
                      json::member("longitude", &BenchEvent::Longitude, json::omitEmpty),
                      json::member("latitude", &BenchEvent::Latitude, json::omitEmpty)};
  }
};

std::vector<BenchEvent> sampleEvents() {
  std::vector<BenchEvent> events;
  for (int i = 0; i < 1000; ++i) {
    // Values are given by position, so they must follow the field order of BenchEvent. For i = 20
    // this gives "key-3", type 8, RF 4000000020 (too large for a signed 32-bit integer) and
    // longitude about 51.502.
    events.push_back(BenchEvent{i, "key-" + std::to_string(i % 17), i % 12, 4000000000LL + i,
                                100000 + i, 1700000000 + i, 51.5f + static_cast<float>(i) * 1e-4f,
                                -0.125f - static_cast<float>(i) * 1e-4f});
  }
  return events;
}

void BM_EncodeEvents(benchmark::State& state) {
  const std::vector<BenchEvent> events = sampleEvents();
  // Declared outside the loop so that passes can reuse its capacity.
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::encode(events, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeEvents);

void BM_DecodeEvents(benchmark::State& state) {
  const std::string text = json::encode(sampleEvents()).text;
  for (auto _ : state) {
    // A fresh vector for each pass, so its allocation and destruction are part of the measured
    // time.
    std::vector<BenchEvent> events;
    benchmark::DoNotOptimize(json::decode(text, events));
    benchmark::DoNotOptimize(events.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeEvents);

void BM_ValidateEvents(benchmark::State& state) {
  const std::string text = json::encode(sampleEvents()).text;
  for (auto _ : state) {
    std::size_t end = 0;
    benchmark::DoNotOptimize(json::detail::validate(text, false, end));
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateEvents);

// A record with its own reading rule, as the platform's schedules have: read by its table, the
// member hook told of every key.
struct OwnRuleEvent : BenchEvent {
  json::DecodeResult decodeJson(json::ValueText valueText) {
    std::size_t keys = 0;
    (void)json::decodeFields(valueText, static_cast<BenchEvent&>(*this),
                             [&](std::string_view, bool) { ++keys; });
    benchmark::DoNotOptimize(keys);
    return {};
  }
};

struct OwnRulePage {
  std::vector<OwnRuleEvent> List;
  std::int64_t Count = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("list", &OwnRulePage::List),
                      json::member("count", &OwnRulePage::Count)};
  }
  json::DecodeResult decodeJson(json::ValueText valueText) {
    return json::decodeFields(valueText, *this);
  }
};

struct OwnRuleEnvelope {
  std::int64_t Code = 0;
  OwnRulePage Result;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("rc", &OwnRuleEnvelope::Code),
                      json::member("result", &OwnRuleEnvelope::Result)};
  }
};

void BM_DecodeOwnRulePage(benchmark::State& state) {
  const std::string text =
      R"({"rc":200,"result":{"list":)" + json::encode(sampleEvents()).text + R"(,"count":1000}})";
  for (auto _ : state) {
    OwnRuleEnvelope envelope;
    benchmark::DoNotOptimize(json::decode(text, envelope));
    benchmark::DoNotOptimize(envelope.Result.List.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeOwnRulePage);

}  // namespace

BENCHMARK_MAIN();
