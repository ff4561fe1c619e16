#pragma once

#include <memory>

#include "core/web/context.h"
#include "core/web/http_error.h"
#include "core/web/server.h"
#include "wendal/service/key_service.h"

namespace controller {

// The configuration sync route: POST "/config" on the API group.
class configController : public std::enable_shared_from_this<configController> {
 public:
  // The server, group and key service must outlive the controller.
  configController(web::Server& e, web::Group& api, service::IKeyService& keyService);

  // Registers POST "/config" on the group, answered by syncConfig; the route keeps the
  // controller alive. The controller must be held by a shared_ptr.
  void createRoutes();

  // Records the key's login, position and changed version on the platform and answers the
  // service's clock with the key's access-control-list flag.
  web::Result syncConfig(web::Context& c);

 private:
  [[maybe_unused]] web::Server& e;  // kept, not used by the route
  web::Group& api;
  service::IKeyService& keyService;
};

}  // namespace controller
