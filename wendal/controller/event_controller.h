#pragma once

#include <memory>

#include "core/web/context.h"
#include "core/web/http_error.h"
#include "core/web/server.h"
#include "wendal/handler/orvan_handler.h"
#include "wendal/service/event_service.h"
#include "wendal/service/key_service.h"

namespace controller {

// The event upload route: POST "/events" on the API group.
class eventController : public std::enable_shared_from_this<eventController> {
 public:
  // The server, group and services must outlive the controller.
  eventController(web::Server& e, web::Group& api, service::IEventService& eventService,
                  service::IKeyService& keyService, handler::IOrvanHandler& orvanHandler,
                  bool logStateEvents);

  // Registers POST "/events" on the group, answered by uploadEvents; the route keeps the
  // controller alive. The controller must be held by a shared_ptr.
  void createRoutes();

  // Runs the uploaded events through the pipeline and answers the ids of those whose event-log
  // record the platform took, in upload order; the others stay with the key, which sends them
  // again. With logStateEvents it also posts whether every event was recorded.
  web::Result uploadEvents(web::Context& c);

 private:
  [[maybe_unused]] web::Server& e;  // kept, not used by the route
  web::Group& api;
  service::IEventService& eventService;
  service::IKeyService& keyService;
  [[maybe_unused]] handler::IOrvanHandler& orvanHandler;  // kept, not used
  const bool logStateEvents;
};

}  // namespace controller
