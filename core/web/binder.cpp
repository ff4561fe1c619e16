/*
 * Turns the two ways a body can fail, before decoding and during it, into HttpErrors for the
 * caller to return. bind asks refuseUnbindable first and decodes only when it gives nullopt;
 * bindOutcome then translates the decoder's result.
 */
#include "core/web/binder.h"

#include <fmt/format.h>

namespace web::detail {

Result refuseUnbindable(const Context& context) {
  const auto& request = context.request();
  // A chunked body announces no length, so an empty one is left to the decoder to report. This
  // test precedes the Content-Type test, so an empty body gives 400 whatever its type.
  if (!request.chunked && request.body.empty()) {
    return HttpError(400, "Request body can't be empty");
  }
  if (!context.header("Content-Type").starts_with("application/json")) {
    return HttpError(415, "Unsupported Media Type");
  }
  return std::nullopt;
}

Result bindOutcome(const ::json::DecodeResult& decoded) {
  if (decoded.ok()) return std::nullopt;
  const ::json::DecodeError& error = *decoded.error;
  switch (error.kind) {
    case ::json::DecodeError::Kind::Type:
      return HttpError(400,
                       fmt::format("Unmarshal type error: expected={}, got={}, field={}, "
                                   "offset={}",
                                   error.expectedType, error.received, error.field, error.offset));
    case ::json::DecodeError::Kind::Syntax:
      return HttpError(
          400, fmt::format("Syntax error: offset={}, error={}", error.offset, error.message));
    default:
      return HttpError(400, error.message);
  }
}

}  // namespace web::detail
