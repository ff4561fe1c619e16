#include "wendal/controller/event_controller.h"

#include <cstddef>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/web/binder.h"
#include "wendal/controller/setup.h"
#include "wendal/controller/token.h"
#include "wendal/dto/event.h"

namespace controller {

namespace {
constexpr const char* kModule = "controller-event";
}  // namespace

eventController::eventController(web::Server& e, web::Group& api,
                                 service::IEventService& eventService,
                                 service::IKeyService& keyService,
                                 handler::IOrvanHandler& orvanHandler, bool logStateEvents)
    : e(e),
      api(api),
      eventService(eventService),
      keyService(keyService),
      orvanHandler(orvanHandler),
      logStateEvents(logStateEvents) {}

void eventController::createRoutes() {
  // The route holds the controller, which thereby lives as long as the server.
  api.post("/events",
           [self = shared_from_this()](web::Context& c) { return self->uploadEvents(c); });
}

web::Result eventController::uploadEvents(web::Context& c) {
  // Read before the body is bound, so a token without a usable key id ends the request whatever
  // the body holds.
  const std::string keyId = getKeyId(c);

  std::vector<dto::Event> events;
  if (web::Result refused = web::bind(c, events)) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not bind event request body. [{}]", refused->text()));
    return refused;
  }

  const service::LogEventsResult logged = eventService.LogEvents(events);
  // Returning here also skips the notification below; the reason goes to the log.
  if (logged.Error) {
    const std::string& reason = service::ErrorText(logged.Error);
    LOG_ERROR().str("module", kModule).msg(fmt::format("Could not log events. [{}]", reason));
    return web::Error::other(reason);
  }

  // Only the events whose event-log record the platform took are acknowledged: the key drops what
  // comes back and keeps the rest for its next upload.
  std::vector<dto::Event> acknowledged;
  if (logged.Logged) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      // The size check treats an event beyond the end of Recorded as not recorded. With ids 7, 8,
      // 9 and Recorded {true, false, true}, the answer holds 7 and 9.
      if (i < logged.Recorded.size() && logged.Recorded[i]) {
        dto::Event idOnly;
        idOnly.ID = events[i].ID;
        acknowledged.push_back(idOnly);
      }
    }
  }
  // Each event adds at most one entry, so equal sizes mean none was left out. An empty upload
  // compares 0 with 0 and counts as recorded.
  const bool everyEventRecorded = acknowledged.size() == events.size();

  if (logStateEvents) keyService.EventUploaded(keyId, everyEventRecorded);

  if (acknowledged.empty()) return c.jsonBlob(200, "null");
  return c.json(200, acknowledged);
}

void SetupEventController(web::Server& e, web::Group& api, const common::Config& config,
                          service::IEventService& eventService, service::IKeyService& keyService,
                          handler::IOrvanHandler& orvanHandler) {
  // The shared_ptr must exist before createRoutes calls shared_from_this. The route's copy keeps
  // the controller alive after this temporary goes.
  std::make_shared<eventController>(e, api, eventService, keyService, orvanHandler,
                                    config.App.LogStateEvents)
      ->createRoutes();
}

}  // namespace controller
