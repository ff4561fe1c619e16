// A message's hexadecimal payload text as Sigfox delivers it: decoded to bytes, then to frames,
// then written as JSON.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_logging.h"
#include "fuzz/fuzz_support.h"
#include "gateway/frames.h"
#include "gateway/payload.h"

namespace {

const std::vector<gateway::DigitalInput>& configuredInputs() {
  // Created once and shared by every run. The three entries cover each state of Invert: true,
  // false and unset. IDs 3 to 7 are left out, so inputs without a configured entry can occur as
  // well.
  static const std::vector<gateway::DigitalInput> inputs = {
      {.ID = 1, .Label = "door", .Invert = true},
      {.ID = 2, .Label = "window", .Invert = false},
      {.ID = 8, .Label = "tamper", .Invert = std::nullopt},
  };
  return inputs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::textOf(data, size);
  const gateway::HexPayload payload = gateway::DecodeHexPayload(text);
  // Holds for any text, hexadecimal or not. The division rounds down, so an odd last character
  // adds no byte: 5 characters must give 2 bytes.
  if (payload.bytes.size() != text.size() / 2) {
    fuzz::fail("the payload is not half the text's length", text, payload.bytes);
  }
  for (const gateway::ResultFrameStruct& frame :
       gateway::ProcessData(payload.bytes, configuredInputs())) {
    const json::EncodeResult encoded = json::encode(frame);
    // Whatever bytes arrive, each frame made from them must be writable as JSON.
    if (!encoded.ok()) fuzz::fail("a decoded frame could not be written", *encoded.error);
  }
  return 0;
}
