// The gateway's settings file (JSON or YAML) on arbitrary content, read from an in-memory file
// under two names: one that names no format (read and reported as YAML) and one ending in ".json"
// (reported as JSON). The name changes only the text of an error, never whether the file is read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/fuzz_logging.h"
#include "fuzz/fuzz_support.h"
#include "gateway/configuration.h"

namespace {

int settingsFile = -1;
std::string settingsPath;
std::string jsonDirectory;
std::string jsonPath;  // a symbolic link to settingsPath

void removeJsonDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(jsonDirectory, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLogging();
  settingsFile = memfd_create("gateway-settings", 0);
  if (settingsFile < 0) std::abort();
  settingsPath = "/proc/self/fd/" + std::to_string(settingsFile);
  char directory[] = "/tmp/gateway-settings-XXXXXX";
  if (mkdtemp(directory) == nullptr) std::abort();
  jsonDirectory = directory;
  std::atexit(removeJsonDirectory);
  jsonPath = jsonDirectory + "/settings.json";
  if (symlink(settingsPath.c_str(), jsonPath.c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (ftruncate(settingsFile, 0) != 0 ||
      pwrite(settingsFile, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  gateway::Configuration config;
  const std::optional<std::string> error = gateway::readConfigurationFile(settingsPath, config);
  if (error && error->empty()) fuzz::fail("a refused settings file without an error text");
  gateway::Configuration asJson;
  const std::optional<std::string> jsonError = gateway::readConfigurationFile(jsonPath, asJson);
  if (jsonError && jsonError->empty()) fuzz::fail("a refused .json file without an error text");
  if (error.has_value() != jsonError.has_value()) {
    fuzz::fail("the file's name changed whether it was read", error.value_or("read"),
               jsonError.value_or("read"));
  }
  if (!error && json::printV(config) != json::printV(asJson)) {
    fuzz::fail("the file's name changed what was read", json::printV(config), json::printV(asJson));
  }
  if (!error) {
    gateway::fillDefaults(config);
    gateway::logDigitalInputConfiguration(config);
    (void)json::printV(config);
  }
  return 0;
}
