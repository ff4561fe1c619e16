#pragma once

#include <functional>

namespace server {

// SIGTERM and SIGINT as the request for an orderly stop instead of an instant death.
//
// blockStopSignals() must run on the main thread before any other thread starts: every thread
// inherits the blocked mask, so neither signal interrupts a request; then onStopSignal() starts a
// thread that waits for the first of them and calls `stop` with its number, once.
void blockStopSignals();
void onStopSignal(std::function<void(int signal)> stop);

}  // namespace server
