// The gateway's settings file (JSON or YAML) on arbitrary content, read from an in-memory file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_logging.h"
#include "fuzz/fuzz_support.h"
#include "gateway/configuration.h"

namespace {

int settingsFile = -1;
std::string settingsPath;

}  // namespace

// libFuzzer calls this once before the first input, so the descriptor and path are ready for every
// run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLogging();
  settingsFile = memfd_create("gateway-settings", 0);
  if (settingsFile < 0) std::abort();
  // Opening this path gives a fresh file offset, so each read starts at the beginning.
  settingsPath = "/proc/self/fd/" + std::to_string(settingsFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Truncating first matters: after a 100-byte input, a 10-byte one would otherwise keep 90 old
  // bytes.
  if (ftruncate(settingsFile, 0) != 0 ||
      pwrite(settingsFile, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  gateway::Configuration config;
  const std::optional<std::string> error = gateway::readConfigurationFile(settingsPath, config);
  if (error && error->empty()) fuzz::fail("a refused settings file without an error text");
  // Defaults and logging run only on a configuration that was accepted.
  if (!error) {
    gateway::fillDefaults(config);
    gateway::logDigitalInputConfiguration(config);
    (void)json::printV(config);
  }
  return 0;
}
