#include "wendal/controller/token.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/json_string.h"
#include "core/log/line_writer.h"
#include "core/web/bearer_token.h"
#include "core/web/jwt.h"

namespace controller {

namespace {

// Answered by every successful refresh, whatever lifetime the token itself was given.
constexpr std::int64_t kRefreshExpireIn = 3600;

// The verified claims the middleware left on the request.
const nlohmann::json& claimsOf(const web::Context& ctx) {
  // The result points into the context, so the reference is valid only while the context keeps the
  // claims.
  const auto* claims = ctx.get<nlohmann::json>(web::kUserKey);
  if (!claims || !claims->is_object()) throw web::internalServerError();
  return *claims;
}

std::string textClaim(const nlohmann::json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_string()) throw web::internalServerError();
  return found->get<std::string>();
}

// Ends with a comma, so another member must follow; signToken closes the object with "exp". Both
// name and value are escaped, so quotes or control characters in a cookie cannot break the JSON.
void appendTextClaim(std::string& out, std::string_view name, std::string_view value) {
  json::appendJsonString(out, name);
  out += ':';
  json::appendJsonString(out, value);
  out += ',';
}

}  // namespace

SignedToken signToken(std::string_view secret, const shared::LoginResponse& login,
                      std::string_view keyId, std::int64_t exp) {
  std::string claims = "{";
  appendTextClaim(claims, "userId", login.UserID);
  appendTextClaim(claims, "sessionCookie", login.SessionCookie);
  appendTextClaim(claims, "orvanToken", login.Token);
  appendTextClaim(claims, "keyId", keyId);
  claims += "\"exp\":" + std::to_string(exp) + "}";

  auto token = web::signHS256Encoded(claims, secret);
  if (!token) return SignedToken{{}, "could not sign the session token"};
  return SignedToken{std::move(*token), std::nullopt};
}

// The four claims are read before anything is signed, so a missing one throws without a token
// being made.
SessionResult refreshSession(const web::Context& ctx, std::string_view secret, std::int64_t exp) {
  const nlohmann::json& claims = claimsOf(ctx);
  shared::LoginResponse login;
  login.UserID = textClaim(claims, "userId");
  login.SessionCookie = textClaim(claims, "sessionCookie");
  login.Token = textClaim(claims, "orvanToken");
  const std::string keyId = textClaim(claims, "keyId");

  SignedToken signedToken = signToken(secret, login, keyId, exp);
  if (signedToken.Error) return {shared::LoginResponse{}, web::internalServerError()};

  // Replaces the platform token, which had to stay in this field until signToken had copied it
  // into the claims.
  login.Token = std::move(signedToken.Token);
  login.ExpireAt = exp;
  login.ExpireIn = kRefreshExpireIn;
  login.KeyActive = false;
  return {std::move(login), std::nullopt};
}

std::int64_t expiryAfter(std::chrono::nanoseconds lifetime) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Summed in 128 bits, so that no configured lifetime can overflow; then rounded down.
  const __int128 nanoseconds = static_cast<__int128>(now.count()) + lifetime.count();
  __int128 seconds = nanoseconds / 1'000'000'000;
  // Integer division cuts toward zero, so a negative sum with a remainder needs one more step
  // down: -1.5 s gives quotient -1 and becomes -2.
  if (nanoseconds % 1'000'000'000 < 0) --seconds;
  return static_cast<std::int64_t>(seconds);  // |seconds| < 2^35: always fits
}

std::string getKeyId(const web::Context& ctx) {
  return textClaim(claimsOf(ctx), "keyId");
}

std::int64_t getExp(const web::Context& ctx) {
  const nlohmann::json& claims = claimsOf(ctx);
  const auto found = claims.find("exp");
  if (found == claims.end() || !found->is_number()) throw web::internalServerError();

  // A signed token may carry any number; beyond the 64-bit range it is held at the nearest end
  // instead of overflowing.
  const double exp = std::trunc(found->get<double>());
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  std::int64_t seconds;
  if (exp >= kLimit) {
    seconds = std::numeric_limits<std::int64_t>::max();
  } else if (exp < -kLimit) {
    seconds = std::numeric_limits<std::int64_t>::min();
  } else {
    seconds = static_cast<std::int64_t>(exp);
  }
  logging::writeStandardOutput("temp [" + std::to_string(seconds) + "]\n");
  return seconds;
}

}  // namespace controller
