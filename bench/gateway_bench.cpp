// The gateway's own work per device message, and a whole poll pass against the fakes.
//
// BM_DecodeAndEncode: a message's hexadecimal payload decoded into its update frames, each
// frame's meta information completed and the frame encoded as JSON - processSigfoxData without
// the upload - on one thread.
// BM_PollPass: one Sigfox collection pass over 2,000 registered devices with one message each,
// against the fake platform and the fake Sigfox; BM_FakesDirect makes the same requests on two
// kept-alive connections, which is the fakes' own rate for that pass.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/http/curl_exchange.h"
#include "core/json/codec.h"
#include "core/log/log.h"
#include "gateway/gateway_context.h"
#include "gateway/orvan_client.h"
#include "gateway/payload.h"
#include "gateway/sigfox_collect.h"
#include "tests/fakes/fake_platform_iot.h"
#include "tests/fakes/fake_sigfox.h"

namespace {

const std::vector<gateway::DigitalInput> kInputs = {
    {1, "Door", std::nullopt}, {2, "Lid", true}, {3, "Tamper", std::nullopt}};

struct Message {
  std::string device;
  std::int64_t time;
  std::string data;
  std::int64_t seqNumber;
  std::string snr;
};

// A mix of the four frame types (type 3 gives two frames).
const std::vector<Message> kMessages = {
    {"1A2B", 1699999999, "000511", 7, "12.5"},
    {"1A2C", 1700000000, "0164172D0A20052B5EFDF63C", 8, "-3"},
    {"1A2D", 1700000001, "0264172D0A20052B", 9, "4.25"},
    {"1A2E", 1700000002, "03051164172D0A20052B5EFD", 10, "7"},
};

void BM_DecodeAndEncode(benchmark::State& state) {
  std::size_t next = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    const Message& message = kMessages[next++ % kMessages.size()];
    const gateway::HexPayload payload = gateway::DecodeHexPayload(message.data);
    std::vector<gateway::ResultFrameStruct> decoded = gateway::ProcessData(payload.bytes, kInputs);
    const float snr = gateway::parseSnr(message.snr);
    std::string encoded;
    for (gateway::ResultFrameStruct& frame : decoded) {
      frame.MetaInfo.Serial = message.device;
      frame.MetaInfo.DeviceType = "Sigfox";
      frame.MetaInfo.SequenceNo = message.seqNumber;
      frame.MetaInfo.Received = std::to_string(message.time);
      frame.MetaInfo.Snr = snr;
      if (json::encode(frame, encoded)) state.SkipWithError("a frame could not be encoded");
      benchmark::DoNotOptimize(encoded.data());
      ++frames;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_DecodeAndEncode);

constexpr int kDevices = 2000;

// The fakes of a pass: 2,000 registered Sigfox devices with one message each.
struct PassFakes {
  fakes::FakePlatformIot platform;
  fakes::FakeSigfox sigfox;
  gateway::Configuration config;

  PassFakes() {
    std::vector<fakes::PlatformDevice> devices;
    for (int i = 0; i < kDevices; ++i) {
      fakes::PlatformDevice device;
      device.id = i + 1;
      device.euid = "D" + std::to_string(100000 + i);
      device.pac = "PAC" + std::to_string(i);
      device.lastUpdated = 1690000000;
      sigfox.setMessages(device.euid, {fakes::SigfoxMessage{device.euid, 1700000000 + i,
                                                            "0164172D0A20052B5EFDF63C", 8, "-3"}});
      devices.push_back(std::move(device));
    }
    platform.setRegisteredDevices(std::move(devices));
    config.OrvanURL = platform.url();
    config.OrvanUsername = "orvan-user";
    config.OrvanPassword = "orvan-pass";
    config.SigfoxURL = sigfox.url();
    config.SigfoxUsername = "sigfox-user";
    config.SigfoxPassword = "sigfox-pass";
    config.DigitalInputs = kInputs;
  }
};

PassFakes& passFakes() {
  static auto* fakes = new PassFakes();
  return *fakes;
}

// TCP connections both fakes have accepted so far.
std::size_t connectionsOf(PassFakes& fakes) {
  return fakes.platform.peer().connectionCount() + fakes.sigfox.peer().connectionCount();
}

void BM_PollPass(benchmark::State& state) {
  PassFakes& fakes = passFakes();
  const auto sharedClient = gateway::NewDefaultClient();
  gateway::DefaultClientFactory clients;
  const gateway::GatewayContext context{
      .config = fakes.config, .sharedClient = *sharedClient, .clients = clients};
  const std::size_t before = fakes.platform.frames().size();
  const std::size_t connectionsBefore = connectionsOf(fakes);
  for (auto _ : state) gateway::getOrvanSigfoxDevices(context);
  const std::size_t frames = fakes.platform.frames().size() - before;
  state.counters["connections_per_pass"] =
      static_cast<double>(connectionsOf(fakes) - connectionsBefore) /
      static_cast<double>(state.iterations());
  if (frames != static_cast<std::size_t>(kDevices) * state.iterations()) {
    state.SkipWithError("the pass did not deliver one frame per device");
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_PollPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The pass's requests without the gateway: the device pages, each device's message page and its
// frame upload, on kept-alive connections, with a frame body of the same size.
void BM_FakesDirect(benchmark::State& state) {
  PassFakes& fakes = passFakes();
  http::CurlExchange platform;
  http::CurlExchange sigfox;
  const std::string frame =
      R"({"update":{"battery_level":100,"GPS":[{"id":1,"latitude":33.8782,"longitude":-13.3572}],)"
      R"("temperature":[{"id":1,"measurement":23}],"humidity":[{"id":1,"measurement":45}],)"
      R"("air_pressure":[{"id":1,"measurement":10}],"ambient_light":[{"id":1,"measurement":32}]},)"
      R"("meta_info":{"serial":"D100000","device_type":"Sigfox","message_type":"Trend Frame",)"
      R"("sequence_no":8,"received":"1700000000","snr":-3}})";
  std::int64_t frames = 0;
  for (auto _ : state) {
    for (int offset = 0; offset <= kDevices; offset += 1000) {
      http::Request page;
      page.url = fakes.platform.url() + std::string(fakes::FakePlatformIot::kDevicePath) +
                 "?communication=3&limit=1000&offset=" + std::to_string(offset);
      if (platform.perform(page).status != 200) state.SkipWithError("device page failed");
    }
    for (int i = 0; i < kDevices; ++i) {
      const std::string euid = "D" + std::to_string(100000 + i);
      http::Request messages;
      messages.url = fakes.sigfox.url() + "/devices/" + euid + "/messages?limit=100&since=0";
      if (sigfox.perform(messages).status != 200) state.SkipWithError("message page failed");
      http::Request upload;
      upload.method = "POST";
      upload.url = fakes.platform.url() + std::string(fakes::FakePlatformIot::kUpdatePath);
      upload.headers = {{"Content-Type", "application/json"}};
      upload.body = frame;
      if (platform.perform(upload).status != 200) state.SkipWithError("upload failed");
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_FakesDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  logging::configure(logging::Level::Error, logging::Form::Json, "gateway_bench");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
