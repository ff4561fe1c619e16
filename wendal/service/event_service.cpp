#include "wendal/service/event_service.h"

#include <fmt/format.h>

#include "core/json/codec.h"
#include "core/log/log.h"

namespace service {

OrvanEventService::OrvanEventService(handler::IOrvanHandler& orvanHandler)
    : orvanHandler(orvanHandler) {}

LogEventsResult OrvanEventService::LogEvents(const std::vector<dto::Event>& events) {
  LogEventsResult result;
  result.Recorded.reserve(events.size());
  for (const dto::Event& event : events) {
    LOG_DEBUG()
        .str("module", "event-controller")
        .msg(fmt::format("Log event [{}]", json::v(event)));
    result.Recorded.push_back(orvanHandler.HandleEvent(event));
  }
  result.Logged = true;
  return result;
}

}  // namespace service
