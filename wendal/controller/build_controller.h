#pragma once

#include <memory>
#include <string>

#include "core/web/context.h"
#include "core/web/server.h"

namespace controller {

// The build information on the server root. Made once by SetupBuildController (setup.h), held by
// its route; read-only afterwards.
class buildController : public std::enable_shared_from_this<buildController> {
 public:
  buildController(web::Server& e, web::Group& api, std::string version, std::string build);

  // GET "/wendal/build" on the server root (not in the group, and so without a token). The
  // controller must be held by a shared_ptr.
  void createRoutes();

  // Answers {"version": ..., "build": ...}.
  web::Result getBuildInfo(web::Context& ctx) const;

 private:
  web::Server& e;
  [[maybe_unused]] web::Group& api;  // handed in with the others, not used
  std::string version;
  std::string build;
};

}  // namespace controller
