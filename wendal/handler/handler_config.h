#pragma once

namespace handler {

// Settings of the event pipeline, taken from the application section at start.
struct HandlerConfig {
  // "update-on-comms-error": a comms failure at a known lock sets its state to "UNKNOWN".
  bool UpdateCommsError = false;
};

}  // namespace handler
