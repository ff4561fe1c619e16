#pragma once

#include <string>
#include <tuple>

#include "core/json/codec.h"
#include "wendal/dto/key.h"

namespace controller {

// The login body.
struct UserLogin {
  std::string Username;
  std::string Password;  // in clear; never printed
  dto::Key Key;          // its ID is required

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("username", &UserLogin::Username),
        json::member("password", &UserLogin::Password, json::notPrinted),
        json::member("key", &UserLogin::Key),
    };
  }
};

// The build answer: the same two values as common::BuildInfo under another second key.
struct buildInfo {
  std::string Version;
  std::string Build;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("version", &buildInfo::Version),
        json::member("build", &buildInfo::Build),
    };
  }
};

// One entry of the confirmation body and of the transaction cache file.
struct transactionConfirmation {
  std::string LockID;
  std::string TransID;

  friend bool operator==(const transactionConfirmation&, const transactionConfirmation&) = default;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("lockId", &transactionConfirmation::LockID),
        json::member("transId", &transactionConfirmation::TransID),
    };
  }
};

}  // namespace controller
