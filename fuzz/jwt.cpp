// The bearer-token check: arbitrary tokens, tokens with a header and claims of the input signed
// with the right key, signed tokens with a changed signature, and Authorization headers through
// the middleware.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/base64.h"
#include "core/web/bearer_token.h"
#include "core/web/jwt.h"
#include "core/web/server.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::int64_t kNow = 1700000000;

std::string hmacSha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// A time claim is fine when absent, or a number that `holds` in whole seconds.
template <class Test>
bool timeClaimHolds(const nlohmann::json& claims, const char* name, Test holds) {
  const auto found = claims.find(name);
  if (found == claims.end()) return true;
  return found->is_number() && holds(std::trunc(found->get<double>()));
}

// Whether the token with this header and these claims, rightly signed, must be accepted.
bool acceptable(std::string_view headerText, std::string_view claimsText) {
  const auto header = nlohmann::json::parse(headerText, nullptr, false);
  const auto claims = nlohmann::json::parse(claimsText, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return false;
  const auto alg = header.find("alg");
  if (alg == header.end() || *alg != "HS256") return false;
  const double now = static_cast<double>(kNow);
  return timeClaimHolds(claims, "exp", [now](double exp) { return now <= exp; }) &&
         timeClaimHolds(claims, "nbf", [now](double nbf) { return now >= nbf; }) &&
         timeClaimHolds(claims, "iat", [now](double iat) { return now >= iat; });
}

// Header and claims from the input (split at the first NUL), signed with the right key.
void checkSigned(std::string_view input) {
  const auto split = input.find('\0');
  const std::string_view headerText = input.substr(0, split);
  const std::string_view claimsText =
      split == std::string_view::npos ? std::string_view("{}") : input.substr(split + 1);
  const std::string signingInput =
      text::base64UrlEncode(headerText) + "." + text::base64UrlEncode(claimsText);
  const std::string token = signingInput + "." + text::base64UrlEncode(hmacSha256(signingInput));
  const auto claims = web::verifyHS256(token, kSecret, kNow);
  const bool expected = acceptable(headerText, claimsText);
  if (claims.has_value() != expected) {
    fuzz::fail(expected ? "a good token was refused" : "a bad token was accepted", headerText,
               claimsText);
  }
  if (claims && !claims->is_object()) fuzz::fail("claims that are not an object", token);
}

// The input's claims signed by signHS256Encoded, then one character of the signature changed:
// never accepted. The final character is left alone: two of its bits carry no signature bits.
void checkTampered(std::string_view input) {
  if (input.size() < 2) return;
  const std::size_t position = static_cast<unsigned char>(input[0]) % 42;
  const char replacement = input[1];
  const auto token = web::signHS256Encoded(input.substr(2), kSecret);
  if (!token) fuzz::fail("signing failed", input);
  std::string changed = *token;
  char& character = changed[changed.rfind('.') + 1 + position];
  if (character == replacement) return;
  character = replacement;
  if (web::verifyHS256(changed, kSecret, kNow))
    fuzz::fail("a changed signature was accepted", changed);
  if (web::verifyHS256(*token, "another-secret", kNow))
    fuzz::fail("a token of another key was accepted", *token);
}

web::Server& framework() {
  static web::Server* server = [] {
    auto* created =
        new web::Server(web::ServerOptions{web::Output{[](std::string_view) {}, false}, {}});
    web::Group& group = created->group("/api");
    group.use(web::bearerToken(std::string(kSecret), [] { return kNow; }));
    group.get("/me", [](web::Context& context) -> web::Result {
      const auto* claims = context.get<nlohmann::json>(std::string(web::kUserKey));
      if (claims == nullptr) fuzz::fail("no claims behind the token check");
      return context.json(200, *claims);
    });
    return created;
  }();
  return *server;
}

void checkMiddleware(std::string_view authorization) {
  server::Request request;
  request.method = "GET";
  request.target = "/api/me";
  request.headers.add("Authorization", std::string(authorization));
  const server::ConnectionInfo connection{"127.0.0.1", 40000, "127.0.0.1", 8080};
  const server::Response response = framework().handle(request, connection);
  if (response.status != 200 && response.status != 400 && response.status != 401) {
    fuzz::fail("unexpected status " + std::to_string(response.status), response.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::textOf(data, size);
  switch (fuzz::takeSelector(input, 4)) {
    case 0: {
      const auto claims = web::verifyHS256(input, kSecret, kNow);
      if (claims && !claims->is_object()) fuzz::fail("claims that are not an object", input);
      break;
    }
    case 1:
      checkSigned(input);
      break;
    case 2:
      checkTampered(input);
      break;
    case 3:
      checkMiddleware(input);
      break;
  }
  return 0;
}
