#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// The gateway's poll loop: passes of up to three steps, each pass followed by a pause that is
// measured from its end.
namespace gateway {

// The steps of one pass, run in this order; an empty step is skipped.
struct PassSteps {
  std::function<void()> collectSigfoxMessages;   // 1: Sigfox message collection
  std::function<void()> registerPendingDevices;  // 2: pending registrations
  std::function<void()> deletePendingDevices;    // 3: pending deletions
};

// Runs one pass. A step that throws is logged and the pass goes on with the next step.
void runPass(const PassSteps& steps);

// The pause after each pass: `pollFreqMinute` minutes, none when it is 0 or negative.
std::chrono::seconds pollPause(std::int64_t pollFreqMinute);

// Runs passes for as long as `keepRunning` says so, the first at once, each later one `pause`
// after the end of the one before.
using Sleeper = std::function<void(std::chrono::seconds)>;
void runPollLoop(
    const PassSteps& steps, std::chrono::seconds pause,
    const Sleeper& sleep =
        [](std::chrono::seconds duration) {
          if (duration.count() > 0) std::this_thread::sleep_for(duration);
        },
    const std::function<bool()>& keepRunning = [] { return true; });

// A stop asked for from another thread: it cuts the poll loop's pause short.
class StopSignal {
 public:
  void request();
  bool requested() const;
  // Sleeps for `duration`, or until a stop is asked for.
  void sleepFor(std::chrono::seconds duration);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

// The program's loop: passes until `stop` is asked for. The step in progress then finishes (its
// exchanges are bounded); the later steps of the pass do not run, and a pause ends at once.
void runPollLoopUntil(const PassSteps& steps, std::chrono::seconds pause, StopSignal& stop);

}  // namespace gateway
