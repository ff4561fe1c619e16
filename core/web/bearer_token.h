#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/web/server.h"

namespace web {

// Name under which the verified token's claims (a nlohmann::json object) are left for handlers.
inline constexpr std::string_view kUserKey = "user";

// Checks "Authorization: Bearer <token>" in front of a group's handlers: a header of at most seven
// characters or not beginning with "Bearer" is answered 400 {"message":"missing or malformed jwt"};
// a token that verifyHS256 refuses with `secret` 401 {"message":"invalid or expired jwt"}. The
// claims of a good token are stored under kUserKey. `now` gives Unix seconds (the clock by
// default).
Middleware bearerToken(std::string secret, std::function<std::int64_t()> now = {});

}  // namespace web
