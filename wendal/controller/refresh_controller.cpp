/*
 * Serves the token refresh: the route handler reads the session from the request's verified
 * claims, signs it again with a new expiry and answers it as JSON.
 */
#include "wendal/controller/refresh_controller.h"

#include "wendal/controller/setup.h"
#include "wendal/controller/token.h"

namespace controller {

refreshController::refreshController(web::Server& e, web::Group& api, const common::Config& config)
    : e(e), api(api), secret(config.JWT.Secret), expiration(config.JWT.Duration) {}

void refreshController::createRoutes() {
  // The route's lambda owns a share of the controller and keeps it alive after
  // SetupRefreshController returns.
  auto self = shared_from_this();
  api.get("/refresh", [self](web::Context& ctx) { return self->refresh(ctx); });
}

web::Result refreshController::refresh(web::Context& ctx) const {
  // The expiry counts from this request, not from the old token's expiry.
  auto [session, error] = refreshSession(ctx, secret, expiryAfter(expiration));
  if (error) return error;
  return ctx.json(200, session);
}

void SetupRefreshController(web::Server& e, web::Group& api, const common::Config& config) {
  std::make_shared<refreshController>(e, api, config)->createRoutes();
}

}  // namespace controller
