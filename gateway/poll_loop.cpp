#include "gateway/poll_loop.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/log/log.h"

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

void StopSignal::request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void StopSignal::sleepFor(std::chrono::seconds duration) {
  std::unique_lock lock(mutex_);
  // A pause too long for the clock is as good as for ever: wait in slices of a day.
  const auto slice = std::chrono::hours(24);
  while (!requested_ && duration.count() > 0) {
    const auto step = std::min<std::chrono::seconds>(duration, slice);
    if (changed_.wait_for(lock, step, [this] { return requested_; })) return;
    duration -= step;
  }
}

void runPollLoopUntil(const PassSteps& steps, std::chrono::seconds pause, StopSignal& stop) {
  // Each step runs only while no stop was asked for: a stop takes effect at the next boundary.
  const auto unlessStopped = [&stop](const std::function<void()>& step) -> std::function<void()> {
    if (!step) return nullptr;
    return [&stop, step] {
      if (!stop.requested()) step();
    };
  };
  const PassSteps guarded{unlessStopped(steps.collectSigfoxMessages),
                          unlessStopped(steps.registerPendingDevices),
                          unlessStopped(steps.deletePendingDevices)};
  runPollLoop(
      guarded, pause, [&stop](std::chrono::seconds duration) { stop.sleepFor(duration); },
      [&stop] { return !stop.requested(); });
}

}  // namespace gateway
