#include "wendal/controller/build_controller.h"

#include "wendal/controller/records.h"
#include "wendal/controller/setup.h"

namespace controller {

buildController::buildController(web::Server& e, web::Group& api, std::string version,
                                 std::string build)
    : e(e), api(api), version(std::move(version)), build(std::move(build)) {}

void buildController::createRoutes() {
  auto self = shared_from_this();
  e.get("/wendal/build", [self](web::Context& ctx) { return self->getBuildInfo(ctx); });
}

web::Result buildController::getBuildInfo(web::Context& ctx) const {
  return ctx.json(200, buildInfo{version, build});
}

void SetupBuildController(web::Server& e, web::Group& api, const std::string& version,
                          const std::string& build) {
  std::make_shared<buildController>(e, api, version, build)->createRoutes();
}

}  // namespace controller
