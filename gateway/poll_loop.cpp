/*
 * Runs passes one after another on the calling thread, with each step shielded so that its
 * exception ends in the log instead of stopping the loop. What the sleeper or keepRunning throws
 * is not caught here and leaves the loop.
 */
#include "gateway/poll_loop.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "wendal/logging/logging.h"

namespace gateway {
namespace {

void runStep(std::string_view name, const std::function<void()>& step) {
  // Calling an empty std::function would throw std::bad_function_call and log a failure on each
  // pass.
  if (!step) return;
  try {
    step();
  } catch (const std::exception& failure) {
    LOG_ERROR()
        .str("module", "main")
        .msg(fmt::format("Poll step [{}] failed. [{}]", name, failure.what()));
  } catch (...) {
    LOG_ERROR().str("module", "main").msg(fmt::format("Poll step [{}] failed.", name));
  }
}

}  // namespace

void runPass(const PassSteps& steps) {
  runStep("sigfox collection", steps.collectSigfoxMessages);
  runStep("registration", steps.registerPendingDevices);
  runStep("deletion", steps.deletePendingDevices);
}

std::chrono::seconds pollPause(std::int64_t pollFreqMinute) {
  if (pollFreqMinute <= 0) return std::chrono::seconds(0);
  // A period too long to count in seconds is as good as for ever.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() / 60;
  // Limiting the minutes before multiplying keeps the product within 64 bits; 5 gives 300.
  return std::chrono::seconds(std::min(pollFreqMinute, kLongest) * 60);
}

void runPollLoop(const PassSteps& steps, std::chrono::seconds pause, const Sleeper& sleep,
                 const std::function<bool()>& keepRunning) {
  while (keepRunning()) {
    runPass(steps);
    sleep(pause);
  }
}

}  // namespace gateway
