// The key service's YAML configuration reader on arbitrary text.

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "wendal/common/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const std::optional<common::Config> config =
      common::parseConfig(fuzz::textOf(data, size), &error);
  if (!config && error.empty()) fuzz::fail("a refused configuration without an error text");
  return 0;
}
