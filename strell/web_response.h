#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "core/http/header_map.h"

namespace strell {

// An answer's header lines: each name with its list of values, in the order they arrived; names
// match without regard to case.
using HeaderMap = http::HeaderMap;

// The one reply to every pool call.
class IWebResponse {
 public:
  virtual ~IWebResponse() = default;
  // The whole body of the answer; empty for the pool's own codes.
  virtual const std::string& Body() const = 0;
  // The answer's HTTP status, or the pool's own 513 (the request could not be built) or 514
  // (sending it failed).
  virtual std::int64_t Code() const = 0;
  // The answer's headers; empty for the pool's own codes.
  virtual const HeaderMap& Header() const = 0;
};

// An answer the caller judges itself: a status from 200 to 210, 404, or a 401 that was not retried.
class WebResponse : public IWebResponse {
 public:
  WebResponse(std::string body, std::int64_t code, strell::HeaderMap header)
      : body_(std::move(body)), code_(code), header_(std::move(header)) {}
  const std::string& Body() const override { return body_; }
  std::int64_t Code() const override { return code_; }
  const HeaderMap& Header() const override { return header_; }

 private:
  std::string body_;
  std::int64_t code_;
  strell::HeaderMap header_;
};

// A failed request: any other status, or the pool's own codes 513 and 514. Also an error value.
class ServiceError : public IWebResponse {
 public:
  ServiceError(std::int64_t code, std::string body, strell::HeaderMap header)
      : code_(code), body_(std::move(body)), header_(std::move(header)) {}
  const std::string& Body() const override { return body_; }
  std::int64_t Code() const override { return code_; }
  const HeaderMap& Header() const override { return header_; }
  // "Exception (<code>) Body: <body>".
  std::string Error() const;

 private:
  std::int64_t code_;
  std::string body_;
  strell::HeaderMap header_;
};

// A reply as messages print it: a ServiceError as its Error text; any other reply as its body
// (byte values in decimal), code and header between braces, e.g. {[123 125] 200 map[A:[b]]};
// an absent reply as the absence marker.
std::string FormatReply(const IWebResponse& reply);
std::string FormatReply(const std::shared_ptr<IWebResponse>& reply);

}  // namespace strell

// fmt::format("{}", reply) prints FormatReply(reply).
template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<strell::IWebResponse, T>>>
    : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const T& reply, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(strell::FormatReply(reply), context);
  }
};
