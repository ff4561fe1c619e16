#pragma once

#include <string>
#include <utility>

#include "strell/http_service_pool.h"
#include "wendal/service/error.h"
#include "wendal/shared/login_response.h"

namespace service {

using LoginResult = std::pair<shared::LoginResponse, ErrorPtr>;

// The platform login of a user.
class ILoginService {
 public:
  virtual ~ILoginService() = default;
  // The user id, the platform's token and the keyholder cookie; on failure the empty answer and
  // the error "unauthorized access".
  virtual LoginResult Login(const std::string& username, const std::string& password) = 0;
};

// ILoginService on the pool of the platform's login calls (a pool without login provider).
class OrvanLoginService : public ILoginService {
 public:
  // `md5Password`: send the password as its MD5 digest ("hash-password"). The pool must outlive
  // the service.
  OrvanLoginService(strell::HttpServicePool& httpService, bool md5Password);

  LoginResult Login(const std::string& username, const std::string& password) override;

 private:
  strell::HttpServicePool& httpService;
  bool md5Password;
};

}  // namespace service
