#pragma once

#include <string>

#include "core/http/curl_exchange.h"

namespace strell {

// What a pool needs of a login: the pool calls every operation with its lock held, so an
// implementation needs no lock of its own.
class ILoginProvider {
 public:
  virtual ~ILoginProvider() = default;
  // Whether the provider holds a login.
  virtual bool Authenticated() = 0;
  // Logs in with the pool's credentials; the pool does not look at the result.
  virtual bool Login(const std::string& username, const std::string& password) = 0;
  // Drops the login, after the platform answered 401.
  virtual void Unauthorized() = 0;
  // Adds to an outgoing request what the login requires, such as an authorisation header.
  virtual void UpdateRequest(http::Request& request) = 0;
};

}  // namespace strell
