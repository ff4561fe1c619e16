/*
 * Checks the pause arithmetic and drives the loop with recording lambdas in place of real steps,
 * sleep and stop condition, so no test waits. One shared event list shows the order across steps
 * and pauses.
 */
#include "gateway/poll_loop.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/test_support.h"

namespace gateway {
namespace {

TEST(PollPause, IsMinutesWithNoPauseForZeroOrNegative) {
  EXPECT_EQ(pollPause(1), std::chrono::seconds(60));
  EXPECT_EQ(pollPause(5), std::chrono::seconds(300));
  EXPECT_EQ(pollPause(0), std::chrono::seconds(0));
  EXPECT_EQ(pollPause(-1), std::chrono::seconds(0));
  // Multiplied by 60 without a limit, this value would overflow, so the check asks only for a
  // positive pause.
  EXPECT_GT(pollPause(std::numeric_limits<std::int64_t>::max()), std::chrono::seconds(0));
}

TEST(PollLoop, StepsRunInOrderAndEachPauseFollowsAPass) {
  std::vector<std::string> events;
  PassSteps steps;
  steps.collectSigfoxMessages = [&] { events.push_back("collect"); };
  steps.registerPendingDevices = [&] { events.push_back("register"); };
  steps.deletePendingDevices = [&] { events.push_back("delete"); };
  // The stop condition compares 0, 1 and then 2 with 2, so two passes run and the third query ends
  // the loop.
  int passes = 0;
  runPollLoop(
      steps, std::chrono::seconds(60),
      [&](std::chrono::seconds pause) {
        events.push_back("sleep " + std::to_string(pause.count()));
      },
      [&] { return passes++ < 2; });
  EXPECT_EQ(events, (std::vector<std::string>{"collect", "register", "delete", "sleep 60",
                                              "collect", "register", "delete", "sleep 60"}));
}

TEST(PollLoop, AFailingStepDoesNotStopThePass) {
  testing::LogCapture log;
  std::vector<std::string> events;
  PassSteps steps;
  steps.collectSigfoxMessages = [] { throw std::runtime_error("boom"); };
  steps.deletePendingDevices = [&] { events.push_back("delete"); };  // registration left empty
  runPass(steps);
  // Collection throws before recording anything, so deletion's event proves the pass went on past
  // both other steps.
  EXPECT_EQ(events, std::vector<std::string>{"delete"});
  EXPECT_EQ(log.count("Poll step [sigfox collection] failed. [boom]"), 1u);
}

}  // namespace
}  // namespace gateway
