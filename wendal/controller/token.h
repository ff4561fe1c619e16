#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/web/context.h"
#include "core/web/http_error.h"
#include "wendal/shared/login_response.h"

// Session tokens: HS256 JSON Web Tokens with exactly the claims "userId", "sessionCookie",
// "orvanToken", "keyId" and "exp" (whole Unix seconds). The service keeps no session of its own;
// the token carries the platform session from the login to every later request.
//
// The reading functions work on the verified claims that the bearer-token middleware left on the
// request (web::kUserKey), so they may only be called on routes of the protected group. A claim
// that is missing or of the wrong kind ends the request: the function throws
// web::internalServerError(), which the framework answers 500 {"message":"Internal Server Error"}.
// Read the key id before the first platform call or cache change, and nothing is done for such a
// token. Handlers must not swallow the exception (no catch (...) around these calls).
namespace controller {

// The token, or the reason signing failed (the token is then empty).
struct SignedToken {
  std::string Token;
  std::optional<std::string> Error;
};

// Signs a token for `login`'s UserID, SessionCookie and Token ("orvanToken"), `keyId` and `exp`
// with the bytes of `secret`. The login's ExpireAt, ExpireIn and KeyActive are not used.
SignedToken signToken(std::string_view secret, const shared::LoginResponse& login,
                      std::string_view keyId, std::int64_t exp);

// The session answer, or the error to answer (web::internalServerError() when signing failed).
using SessionResult = std::pair<shared::LoginResponse, web::Result>;

// A new token for the request's session that expires at `exp`: UserID and SessionCookie from the
// request's token, the new Token, ExpireAt `exp`, ExpireIn 3600 and KeyActive false. Throws
// web::internalServerError() when one of the four text claims is missing.
SessionResult refreshSession(const web::Context& ctx, std::string_view secret, std::int64_t exp);

// The expiry of a token issued now that lives `lifetime`: whole Unix seconds, the fraction of a
// second dropped.
std::int64_t expiryAfter(std::chrono::nanoseconds lifetime);

// The "keyId" claim of the request's token. Throws web::internalServerError() when it is missing
// or not a text.
std::string getKeyId(const web::Context& ctx);

// The "exp" claim of the request's token, cut toward zero to whole seconds (held within the
// 64-bit range). Writes "temp [<exp>]" as a line on standard output on every call. Throws
// web::internalServerError() when it is missing or not a number.
std::int64_t getExp(const web::Context& ctx);

}  // namespace controller
