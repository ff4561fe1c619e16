/*
 * Builds a middleware that lets a request through to the next handler only with a verified token,
 * whose claims it leaves in the context first.
 */
#include "core/web/bearer_token.h"

#include "core/web/jwt.h"

namespace web {

Middleware bearerToken(std::string secret, std::function<std::int64_t()> now) {
  // Calling an empty std::function throws, so the default is filled in before the lambda takes it
  // over.
  if (!now) now = unixSecondsNow;
  return [secret = std::move(secret), now = std::move(now)](Context& context,
                                                            const HandlerFunc& next) -> Result {
    constexpr std::string_view kScheme = "Bearer";
    const std::string_view authorization = context.header("Authorization");
    // "Bearer", one separator and at least one character of token.
    if (authorization.size() <= kScheme.size() + 1 || !authorization.starts_with(kScheme)) {
      return HttpError(400, "missing or malformed jwt");
    }
    // The clock is read per request, so a token can expire while the server runs.
    auto claims = verifyHS256(authorization.substr(kScheme.size() + 1), secret, now());
    if (!claims) return HttpError(401, "invalid or expired jwt");
    context.set(std::string(kUserKey), std::move(*claims));
    return next(context);
  };
}

}  // namespace web
