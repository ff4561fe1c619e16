#pragma once

#include "core/json/codec.h"
#include "core/web/context.h"
#include "core/web/http_error.h"

namespace web {

namespace detail {
// The refusal of a body that cannot be bound at all (none, or not JSON), else nullopt.
Result refuseUnbindable(const Context& context);
// The answer to a decoding outcome: nullopt on success, else a 400 HttpError.
Result bindOutcome(const ::json::DecodeResult& decoded);
}  // namespace detail

// Decodes the request body into `record`. Errors, all HttpErrors to return unchanged:
//  - no body (Content-Length 0): 400 "Request body can't be empty";
//  - a Content-Type that does not begin with "application/json" (XML and forms included): 415
//    "Unsupported Media Type";
//  - a value of the wrong type: 400 "Unmarshal type error: expected=int64, got=string,
//    field=rfId, offset=23";
//  - malformed JSON: 400 "Syntax error: offset=5, error=invalid character ...";
//  - anything else the decoder reports: 400 with its text.
// The first JSON value of the body is read; what follows it is ignored.
template <class T>
Result bind(const Context& context, T& record) {
  if (Result refused = detail::refuseUnbindable(context)) return refused;
  return detail::bindOutcome(::json::decodeStream(context.body(), record));
}

}  // namespace web
