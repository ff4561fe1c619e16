// A device message's raw payload bytes through the frame decoder and the frame encoder, with a
// digital input configuration taken from the input as well.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_logging.h"
#include "fuzz/fuzz_support.h"
#include "gateway/frames.h"
#include "gateway/payload.h"

namespace {

// At most eight inputs, each from two bytes: its number (any, so also out of range) and whether
// it is inverted (absent, true, false).
std::vector<gateway::DigitalInput> inputsFrom(std::string_view& input) {
  std::vector<gateway::DigitalInput> inputs;
  const std::size_t count = fuzz::takeSelector(input, 9);
  for (std::size_t i = 0; i < count && input.size() >= 2; ++i) {
    gateway::DigitalInput digital;
    digital.ID = static_cast<std::int8_t>(input[0]);
    digital.Label = "input " + std::to_string(i);
    const auto invert = static_cast<unsigned char>(input[1]) % 3;
    if (invert != 0) digital.Invert = invert == 1;
    inputs.push_back(std::move(digital));
    input.remove_prefix(2);
  }
  return inputs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::textOf(data, size);
  const std::vector<gateway::DigitalInput> inputs = inputsFrom(input);
  const std::vector<gateway::ResultFrameStruct> frames = gateway::ProcessData(input, inputs);
  for (const gateway::ResultFrameStruct& frame : frames) {
    const json::EncodeResult encoded = json::encode(frame);
    if (!encoded.ok()) fuzz::fail("a decoded frame could not be written", *encoded.error);
    gateway::ResultFrameStruct back;
    const json::DecodeResult decoded = json::decode(encoded.text, back);
    if (!decoded.ok())
      fuzz::fail("a written frame did not read back", encoded.text, decoded.message());
    if (!(back == frame))
      fuzz::fail("a frame changed on its way through JSON", encoded.text, json::printV(back));
    (void)json::printV(frame);
  }
  return 0;
}
