#pragma once

#include <vector>

#include "wendal/dto/event.h"
#include "wendal/handler/orvan_handler.h"
#include "wendal/service/error.h"

namespace service {

// What became of an uploaded list of events.
struct LogEventsResult {
  bool Logged = false;
  // One entry per event, in list order: whether the platform took its event-log record.
  std::vector<bool> Recorded;
  ErrorPtr Error;
};

// Runs uploaded key events through the event pipeline.
class IEventService {
 public:
  virtual ~IEventService() = default;
  virtual LogEventsResult LogEvents(const std::vector<dto::Event>& events) = 0;
};

class OrvanEventService : public IEventService {
 public:
  // The pipeline must outlive the service.
  explicit OrvanEventService(handler::IOrvanHandler& orvanHandler);

  // Every event, in order, one after the other; Logged is always true and Error null.
  LogEventsResult LogEvents(const std::vector<dto::Event>& events) override;

 private:
  handler::IOrvanHandler& orvanHandler;
};

}  // namespace service
