#include "wendal/controller/login_controller.h"

#include "core/log/log.h"
#include "core/web/binder.h"
#include "wendal/common/error_message.h"
#include "wendal/controller/records.h"
#include "wendal/controller/setup.h"
#include "wendal/controller/token.h"

namespace controller {

namespace {

constexpr std::string_view kModule = "controller-login";

// Wraps both texts in one ErrorMessage as the error's payload, so the refusals of login share one
// form.
web::HttpError refusal(int status, std::string zarq, std::string message) {
  return web::HttpError(status, common::ErrorMessage{std::move(zarq), std::move(message)});
}

// An empty rule or "auto" (exactly) moves a key to the user who logs in with it.
bool swapsAllowed(const std::string& handleKeySwop) {
  return handleKeySwop.empty() || handleKeySwop == "auto";
}

}  // namespace

loginController::loginController(web::Server& e, service::ILoginService& loginService,
                                 service::IKeyService& keyService, const common::Config& config,
                                 common::BuildInfo buildInfo)
    : e(e),
      loginService(loginService),
      keyService(keyService),
      secret(config.JWT.Secret),
      expiration(config.JWT.Duration),
      handleKeySwop(config.App.HandleKeySwop),
      buildInfo(std::move(buildInfo)) {}

// The routes go on the server itself, not on a group: login is where a client gets its session
// token.
void loginController::createRoutes() {
  // The routes own the controller, and the server holds them for the life of the process.
  auto self = shared_from_this();
  e.post("/wendal/v1/login", [self](web::Context& ctx) { return self->login(ctx); });
  e.del("/wendal/v1/login", [self](web::Context& ctx) { return self->logout(ctx); });
  e.get("/wendal/v1/ping", [self](web::Context& ctx) { return self->ping(ctx); });
}

web::Result loginController::login(web::Context& ctx) const {
  UserLogin body;
  if (web::Result bindError = web::bind(ctx, body)) return bindError;

  const std::string& keyId = body.Key.ID;
  // Checked before the login service is called, so a request without a key id costs no credential
  // check.
  if (keyId.empty()) {
    LOG_ERROR().str("module", kModule).msg("Valid key details required to login");
    return refusal(400, "KEY_ID_REQURIED", "key details requried during login");
  }

  // Any error from the service is answered as 401, whatever its cause.
  auto [platformLogin, loginError] = loginService.Login(body.Username, body.Password);
  if (loginError) {
    return refusal(401, "UNAUTHORIZED_ACCESS", "unauthorized access, please check credentials");
  }

  // A failed look-up does not end the login: it is logged as information and the key is created
  // from the details in the body.
  auto [key, keyError] = keyService.GetKey(keyId);
  if (keyError) {
    LOG_INFO()
        .str("module", kModule)
        .msg("Error [" + service::ErrorText(keyError) + "] in key retrieval for [" + keyId + "]");
    auto [created, createError] = keyService.CreateKey(body.Key);
    if (createError) {
      LOG_ERROR()
          .str("module", kModule)
          .msg("Could not create soft key on Orvan. [" + service::ErrorText(createError) + "]");
      return refusal(500, "KEY_NOT_CREATED", "could not create key on the system");
    }
    // A new key has no user yet: it goes through the ownership rule below like a foreign key.
    key = dto::Key{};
  }

  // A key that already belongs to this user skips the rule and the assignment. Otherwise the rule
  // decides: "" or "auto" moves the key, while any other text, even "Auto", refuses with 400.
  if (key.UserID != platformLogin.UserID) {
    if (!swapsAllowed(handleKeySwop)) {
      LOG_ERROR()
          .str("module", kModule)
          .msg("Key soft key [" + keyId + "] not assigned to user [" + platformLogin.UserID + "]");
      return refusal(400, "KEY_NOT_USER_KEY", "this key is assigned to another user");
    }
    LOG_DEBUG()
        .str("module", "main")
        .msg("Need to assign [" + key.ID + "] to user [" + platformLogin.UserID + "]");
    // Comes before signing, so no token is issued for a key whose assignment failed.
    auto [assigned, assignError] = keyService.AssignKeyToUser(keyId, platformLogin.UserID);
    if (assignError) {
      LOG_ERROR()
          .str("module", kModule)
          .msg("Could not assign soft key [" + keyId + "] to user [" + platformLogin.UserID + "]");
      return refusal(500, "KEY_NOT_ASSIGNED", "could not assign key to user");
    }
  }

  // Computed once, so the expiry signed into the token and the ExpireAt in the answer are the same
  // moment.
  const std::int64_t exp = expiryAfter(expiration);
  SignedToken signedToken = signToken(secret, platformLogin, keyId, exp);
  if (signedToken.Error) return web::internalServerError();

  // The move must come after signToken, which still reads the platform's login. The answer keeps
  // the platform's fields and gets the new token and expiry on top.
  shared::LoginResponse answer = std::move(platformLogin);
  answer.Token = std::move(signedToken.Token);
  answer.ExpireAt = exp;
  // Whole seconds, with any fraction cut off: a duration of 90 minutes gives 5400.
  answer.ExpireIn = std::chrono::duration_cast<std::chrono::seconds>(expiration).count();
  return ctx.json(200, answer);
}

// Changes nothing on the server or the platform; the answer is the constant true.
web::Result loginController::logout(web::Context& ctx) const {
  return ctx.jsonBlob(200, "true");
}

// Needs no service call, so it answers even when the platform does not.
web::Result loginController::ping(web::Context& ctx) const {
  return ctx.json(200, buildInfo);
}

void SetupLoginController(web::Server& e, service::ILoginService& loginService,
                          service::IKeyService& keyService, const common::Config& config,
                          const std::string& version, const std::string& buildDate) {
  // createRoutes calls shared_from_this, so the controller must already be held by a shared_ptr
  // here.
  std::make_shared<loginController>(e, loginService, keyService, config,
                                    common::BuildInfo{version, buildDate})
      ->createRoutes();
}

}  // namespace controller
