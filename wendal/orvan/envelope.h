#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace orvan {

// The platform's reply envelope: every answer of its service API is one such object.
struct OrvanResult {
  std::int64_t Code = 0;       // "rc"
  std::string Message;         // "rm"
  std::string SomeResultCode;  // "src", e.g. "ZARQ_KEY_SUSPENDED"
  json::RawJson Result;        // "result": decoded a second time; empty when the key is missing

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("rc", &OrvanResult::Code),
        json::member("rm", &OrvanResult::Message),
        json::member("src", &OrvanResult::SomeResultCode),
        json::member("result", &OrvanResult::Result),
    };
  }
};

// The envelope some calls answer with: the keys of OrvanResult at the same level and
// "serviceResult". "%v" prints the OrvanResult part in braces of its own:
// {{rc rm src [result bytes]} [serviceResult bytes]}.
struct OrvanServiceResult : OrvanResult {
  json::RawJson ServiceResult;  // kept, never read

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("rc", &OrvanServiceResult::Code),
        json::member("rm", &OrvanServiceResult::Message),
        json::member("src", &OrvanServiceResult::SomeResultCode),
        json::member("result", &OrvanServiceResult::Result),
        json::member("serviceResult", &OrvanServiceResult::ServiceResult),
    };
  }

  void appendV(std::string& out) const {
    out += '{';
    json::appendV(out, static_cast<const OrvanResult&>(*this));
    out += ' ';
    json::appendV(out, ServiceResult);
    out += '}';
  }
};

// The page record in "result" of paged list queries.
struct Pagination {
  json::RawJson List;  // the page's items as a JSON array
  std::int64_t Count = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("list", &Pagination::List),
        json::member("count", &Pagination::Count),
        json::member("limit", &Pagination::Limit),
        json::member("offset", &Pagination::Offset),
    };
  }
};

// "result" of the latest-end query.
struct MaxTimeResponse {
  std::optional<std::int64_t> MaxEnd;  // Unix seconds

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("maxEnd", &MaxTimeResponse::MaxEnd)};
  }
};

// "result" of the platform login.
struct OrvanLoginResponse {
  std::string UserID;
  std::string UserName;
  std::string FirstName;
  std::string LastName;
  std::string Token;  // a credential: never printed

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("userId", &OrvanLoginResponse::UserID),
        json::member("userName", &OrvanLoginResponse::UserName),
        json::member("firstName", &OrvanLoginResponse::FirstName),
        json::member("lastName", &OrvanLoginResponse::LastName),
        json::member("token", &OrvanLoginResponse::Token, json::notPrinted),
    };
  }
};

}  // namespace orvan
