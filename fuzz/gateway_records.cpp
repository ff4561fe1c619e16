// Every record the gateway reads: the platform's device lists and envelopes, Sigfox's message
// pages, errors and callbacks, the ThingPark token reply, the update frames and digital inputs.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/comsol.h"
#include "gateway/digital_input.h"
#include "gateway/frames.h"
#include "gateway/platform_records.h"
#include "gateway/sigfox_records.h"

namespace {

// The device list as the poll loop reads it: envelope, then the page in "result", then its "list".
void readDevicePage(std::string_view body) {
  // Each layer carries the next as JSON text, so every level needs its own decode, and a failure
  // in either of the first two ends the walk.
  gateway::GenericResultStruct envelope;
  if (!json::decode(body, envelope).ok()) return;
  gateway::PaginationListResult page;
  if (!json::decode(envelope.Result.text, page).ok()) return;
  // This last decode is not checked: whatever the vector holds after a failure still goes through
  // printV.
  std::vector<gateway::DeviceRegisterStruct> devices;
  (void)json::decode(page.List.text, devices);
  (void)json::printV(devices);
}

using fuzz::decodeAndRewrite;

}  // namespace

// The first byte picks the record and the rest is its JSON text. A bare JSON object therefore
// loses its brace to the selector: '{' is 123, and 123 % 24 picks case 3.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  // The number of choices must match the cases below: a larger one sends some bytes to no case, a
  // smaller one leaves the last cases unreached. Changing it also gives saved inputs another
  // meaning, as byte 24 picks case 0 now but would pick 24 out of 25.
  switch (fuzz::takeSelector(text, 24)) {
    // Empty input lands here too, with empty text.
    case 0:
      decodeAndRewrite<gateway::ResultFrameStruct>(text);
      break;
    case 1:
      decodeAndRewrite<std::vector<gateway::ResultFrameStruct>>(text);
      break;
    case 2:
      decodeAndRewrite<gateway::UpdateFrameStruct>(text);
      break;
    case 3:
      decodeAndRewrite<gateway::MetaInfoStruct>(text);
      break;
    case 4:
      decodeAndRewrite<gateway::GenericResultStruct>(text);
      break;
    case 5:
      decodeAndRewrite<gateway::PaginationListResult>(text);
      break;
    case 6:
      decodeAndRewrite<gateway::DeviceRegisterStruct>(text);
      break;
    case 7:
      decodeAndRewrite<std::vector<gateway::DeviceRegisterStruct>>(text);
      break;
    case 8:
      decodeAndRewrite<gateway::ResultStruct>(text);
      break;
    case 9:
      decodeAndRewrite<gateway::ResponseStruct>(text);
      break;
    // Unlike the other cases, this one writes nothing back and compares nothing, so it never calls
    // fuzz::fail itself.
    case 10:
      readDevicePage(text);
      break;
    case 11:
      decodeAndRewrite<gateway::SigfoxDevice>(text);
      break;
    case 12:
      decodeAndRewrite<gateway::SigfoxRinfo>(text);
      break;
    case 13:
      decodeAndRewrite<gateway::SigfoxMessageStruct>(text);
      break;
    case 14:
      decodeAndRewrite<gateway::SigfoxPaging>(text);
      break;
    case 15:
      decodeAndRewrite<gateway::SigfoxMessagesStruct>(text);
      break;
    case 16:
      decodeAndRewrite<gateway::sigfoxError>(text);
      break;
    case 17:
      decodeAndRewrite<gateway::sigfoxErrorMessage>(text);
      break;
    case 18:
      decodeAndRewrite<gateway::SigfoxSourceIDStruct>(text);
      break;
    case 19:
      decodeAndRewrite<gateway::SigfoxDataMessage>(text);
      break;
    case 20:
      decodeAndRewrite<gateway::sigfoxCallbackResponse>(text);
      break;
    case 21:
      decodeAndRewrite<gateway::ComsolTokenStruct>(text);
      break;
    case 22:
      decodeAndRewrite<gateway::ComsolDeviceStruct>(text);
      break;
    case 23:
      decodeAndRewrite<std::vector<gateway::DigitalInput>>(text);
      break;
  }
  return 0;
}
