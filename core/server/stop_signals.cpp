/*
 * Takes stop signals synchronously on a thread of their own, so `stop` runs as ordinary code, free
 * of the limits on signal handlers.
 */
#include "core/server/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace server {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onStopSignal(std::function<void(int signal)> stop) {
  std::thread([stop = std::move(stop)] {
    const sigset_t set = stopSignals();
    int signal = 0;
    // sigwait returns an error number on failure; only success sets `signal`.
    while (sigwait(&set, &signal) != 0) {
    }
    stop(signal);
  }).detach();
}

}  // namespace server
