// The load and soak run of scripts/soak, short: 20 keys for 10 seconds and one SIGKILL with a
// restart. It checks correctness only; whether memory and descriptors stay flat needs the long run.

#include <gtest/gtest.h>

#include "tests/faults/soak_run.h"

namespace faults {
namespace {

TEST(ShortSoak, EveryRequestIsAnsweredOnceAndTheCacheSurvivesAKill) {
  SoakOptions options;
  options.keys = 20;
  options.duration = std::chrono::seconds(10);
  options.kills = 1;
  options.poolMax = 8;
  const SoakFigures figures = runSoak(options);
  EXPECT_TRUE(figures.correct()) << figures.report();
  EXPECT_GT(figures.operations.at("confirm").ok, 0u) << figures.report();
  EXPECT_GT(figures.operations.at("upload").ok, 0u) << figures.report();
  EXPECT_GT(figures.injectedFaults, 0u) << figures.report();
  EXPECT_GT(figures.cacheFilesChecked + figures.temporaryFiles, 0u) << figures.report();
}

}  // namespace
}  // namespace faults
