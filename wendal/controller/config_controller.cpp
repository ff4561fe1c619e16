#include "wendal/controller/config_controller.h"

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/web/binder.h"
#include "core/web/jwt.h"
#include "wendal/common/error_message.h"
#include "wendal/controller/setup.h"
#include "wendal/controller/token.h"
#include "wendal/dto/key.h"

namespace controller {

namespace {
constexpr const char* kModule = "controller-config";
}  // namespace

configController::configController(web::Server& e, web::Group& api,
                                   service::IKeyService& keyService)
    : e(e), api(api), keyService(keyService) {}

void configController::createRoutes() {
  // The route holds the controller, which thereby lives as long as the server.
  api.post("/config", [self = shared_from_this()](web::Context& c) { return self->syncConfig(c); });
}

web::Result configController::syncConfig(web::Context& c) {
  dto::Key body;
  if (web::Result refused = web::bind(c, body)) {
    LOG_ERROR()
        .str("module", kModule)
        .msg(fmt::format("Could not bind event config body. [{}]", refused->text()));
    return refused;
  }

  const std::string keyId = getKeyId(c);

  auto [key, lookupError] = keyService.GetKey(keyId);
  if (lookupError) {
    LOG_ERROR().str("module", kModule).msg(fmt::format("Could not find key with ID [{}]", keyId));
    return web::HttpError(500, common::ErrorMessage{"KEY_UNKNOWN", "not sure how this happened"});
  }

  // The token's key id is the only identity checked: a key logs in in its own name, whatever id
  // the body gives.
  body.ID = keyId;

  // The outcomes of these calls are logged by the key service and change nothing in the answer.
  keyService.KeyLogin(body);
  if (body.Longitude && body.Latitude) {
    keyService.UpdateCoordinates(keyId, *body.Longitude, *body.Latitude);
  }
  if (body.Version != key.Version) {
    key.Version = body.Version;
    keyService.UpdateKey(key);
  }

  dto::KeyConfig answer;
  answer.Time = static_cast<std::int32_t>(web::unixSecondsNow());
  answer.ManualMode = false;
  answer.ACLEnabled = key.AllowACL;
  return c.json(200, answer);
}

void SetupConfigController(web::Server& e, web::Group& api, const common::Config& /*config*/,
                           service::IKeyService& keyService) {
  std::make_shared<configController>(e, api, keyService)->createRoutes();
}

}  // namespace controller
