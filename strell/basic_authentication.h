#pragma once

#include <string>

#include "strell/login_provider.h"

namespace strell {

// HTTP basic authorisation: logging in only composes the "Authorization" value; the platform's
// verdict arrives as the answers to the requests that carry it.
class BasicAuthentication : public ILoginProvider {
 public:
  bool Authenticated() override;
  // Sets "Basic " and the padded standard Base64 of "<username>:<password>"; always true.
  bool Login(const std::string& username, const std::string& password) override;
  void Unauthorized() override;
  // Adds "Authorization" with the current value, also when no login is held (an empty value).
  void UpdateRequest(http::Request& request) override;

 private:
  std::string authHeader;
};

}  // namespace strell
