#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace shared {

// The session answer of login and refresh, and the "session" member of the transaction downloads.
// The platform login hands its result back in the same record.
struct LoginResponse {
  std::string UserID;
  // The platform's keyholder session cookie: it travels only inside the signed token, never as
  // JSON of its own.
  std::string SessionCookie;
  std::string Token;
  std::int64_t ExpireAt = 0;
  std::int64_t ExpireIn = 0;
  bool KeyActive = false;

  // The cookie and the tokens are credentials: "%v" never shows them.
  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("userId", &LoginResponse::UserID),
        json::member("sessionCookie", &LoginResponse::SessionCookie,
                     json::neverWritten | json::notPrinted),
        json::member("token", &LoginResponse::Token, json::notPrinted),
        json::member("exp", &LoginResponse::ExpireAt),
        json::member("expIn", &LoginResponse::ExpireIn),
        json::member("keyActive", &LoginResponse::KeyActive, json::omitEmpty),
    };
  }
};

}  // namespace shared
