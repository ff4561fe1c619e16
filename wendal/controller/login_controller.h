#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/web/context.h"
#include "core/web/server.h"
#include "wendal/common/build_info.h"
#include "wendal/common/config.h"
#include "wendal/service/key_service.h"
#include "wendal/service/login_service.h"

namespace controller {

// The session start on the server root: login, logout and ping. Made once by
// SetupLoginController (setup.h), held by its routes; read-only afterwards.
class loginController : public std::enable_shared_from_this<loginController> {
 public:
  loginController(web::Server& e, service::ILoginService& loginService,
                  service::IKeyService& keyService, const common::Config& config,
                  common::BuildInfo buildInfo);

  // POST "/wendal/v1/login", DELETE "/wendal/v1/login", GET "/wendal/v1/ping". The controller
  // must be held by a shared_ptr.
  void createRoutes();

  // Checks the credentials with the platform, makes sure the key exists and belongs to the user
  // (under the key-swap rule) and answers a session token.
  web::Result login(web::Context& ctx) const;
  // Answers true; the caller's token stays valid until it expires.
  web::Result logout(web::Context& ctx) const;
  // Answers the version and build date.
  web::Result ping(web::Context& ctx) const;

 private:
  web::Server& e;
  service::ILoginService& loginService;
  service::IKeyService& keyService;
  std::string secret;
  std::chrono::nanoseconds expiration;
  std::string handleKeySwop;
  common::BuildInfo buildInfo;
};

}  // namespace controller
