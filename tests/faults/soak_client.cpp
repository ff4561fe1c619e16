// soak_client: the load and soak run of the key service (see tests/faults/soak_run.h), run by
// scripts/soak. It starts its own soak platform and vorl-wendal, prints the figures and ends with
// status 0 when everything was correct and memory and descriptors stayed flat, 1 otherwise.
//
//   soak_client [--keys 200] [--seconds 120] [--kills 5] [--pool 16] [--fault-every 50]
//               [--output DIR]

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/faults/soak_run.h"

namespace {

int usage() {
  std::cerr << "usage: soak_client [--keys N] [--seconds N] [--kills N] [--pool N] "
               "[--fault-every N] [--output DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  faults::SoakOptions options;
  options.progress = &std::cout;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    try {
      if (name == "--keys") {
        options.keys = std::stoi(value);
      } else if (name == "--seconds") {
        options.duration = std::chrono::seconds(std::stoi(value));
      } else if (name == "--kills") {
        options.kills = std::stoi(value);
      } else if (name == "--pool") {
        options.poolMax = std::stoi(value);
      } else if (name == "--fault-every") {
        options.faultEvery = std::stoi(value);
      } else if (name == "--output") {
        options.outputDir = value;
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (options.keys < 1 || options.duration.count() < 2) return usage();

  const faults::SoakFigures figures = faults::runSoak(options);
  std::cout << figures.report();
  return figures.correct() && figures.flat() ? 0 : 1;
}
