#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/web/context.h"
#include "core/web/server.h"
#include "wendal/common/config.h"

namespace controller {

// The token refresh in the protected group. Made once by SetupRefreshController (setup.h), held by
// its route; read-only afterwards.
class refreshController : public std::enable_shared_from_this<refreshController> {
 public:
  refreshController(web::Server& e, web::Group& api, const common::Config& config);

  // GET "/refresh" in the group. The controller must be held by a shared_ptr.
  void createRoutes();

  // Answers a new token for the request's session that lives the configured duration from now.
  // Makes no platform call.
  web::Result refresh(web::Context& ctx) const;

 private:
  [[maybe_unused]] web::Server& e;  // handed in with the others, not used
  web::Group& api;
  std::string secret;
  std::chrono::nanoseconds expiration;
};

}  // namespace controller
