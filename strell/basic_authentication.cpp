/*
 * Holds the login as one header string, whose emptiness alone means logged out.
 */
#include "strell/basic_authentication.h"

#include "core/text/base64.h"

namespace strell {

bool BasicAuthentication::Authenticated() {
  return !authHeader.empty();
}

bool BasicAuthentication::Login(const std::string& username, const std::string& password) {
  // The "Basic " prefix keeps this non-empty even for empty credentials, so Authenticated() holds
  // after every login.
  authHeader = "Basic " + text::base64Encode(username + ":" + password);
  return true;
}

void BasicAuthentication::Unauthorized() {
  authHeader.clear();
}

void BasicAuthentication::UpdateRequest(http::Request& request) {
  request.headers.emplace_back("Authorization", authHeader);
}

}  // namespace strell
