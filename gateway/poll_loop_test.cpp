#include "gateway/poll_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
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

TEST(PollLoopUntil, AStopDuringAStepEndsTheLoopAtTheNextBoundary) {
  struct Case {
    std::string stoppedIn;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"collect", {"collect"}},
      {"register", {"collect", "register"}},
      {"delete", {"collect", "register", "delete"}},
  };
  for (const Case& c : cases) {
    StopSignal stop;
    std::vector<std::string> events;
    const auto step = [&](std::string name) {
      return [&, name] {
        events.push_back(name);
        if (name == c.stoppedIn) stop.request();
      };
    };
    const PassSteps steps{step("collect"), step("register"), step("delete")};
    runPollLoopUntil(steps, std::chrono::seconds(30), stop);
    EXPECT_EQ(events, c.ran) << c.stoppedIn;
  }
}

TEST(PollLoopUntil, AStopDuringThePauseEndsItAtOnce) {
  StopSignal stop;
  std::atomic<int> passes{0};
  PassSteps steps;
  steps.collectSigfoxMessages = [&] { ++passes; };
  // Half a minute of pause, which the stop cuts short.
  std::future<void> loop = std::async(
      std::launch::async, [&] { runPollLoopUntil(steps, std::chrono::seconds(30), stop); });
  while (passes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.request();
  EXPECT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  loop.get();
  EXPECT_EQ(passes, 1);
}

TEST(StopSignal, SleepReturnsOnceAStopWasAsked) {
  StopSignal stop;
  EXPECT_FALSE(stop.requested());
  stop.request();
  EXPECT_TRUE(stop.requested());
  stop.sleepFor(std::chrono::hours(24 * 365));  // returns at once
  stop.sleepFor(std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 60));
}

}  // namespace
}  // namespace gateway
