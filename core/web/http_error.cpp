/*
 * Builds the two forms of an error, the JSON body for the client and the printed text for logs,
 * and wraps other failures as plain text that has no answer of its own.
 */
#include "core/web/http_error.h"

#include "core/json/json_string.h"

namespace web {

HttpError::HttpError(int status, std::string_view message) : status_(status), printed_(message) {
  body_ = "{\"message\":";
  ::json::appendJsonString(body_, message);
  body_ += "}";
}

HttpError HttpError::fromJson(int status, std::string json, std::string printed) {
  HttpError error;
  error.status_ = status;
  // Empty input becomes null, so the body is still a JSON value.
  error.body_ = json.empty() ? std::string("null") : std::move(json);
  error.printed_ = std::move(printed);
  return error;
}

std::string HttpError::text() const {
  return "code=" + std::to_string(status_) + ", message=" + printed_;
}

HttpError notFound() {
  return HttpError(404, "Not Found");
}
HttpError methodNotAllowed() {
  return HttpError(405, "Method Not Allowed");
}
HttpError internalServerError() {
  return HttpError(500, "Internal Server Error");
}

Error Error::other(std::string text) {
  return Error(Other{std::move(text)});
}

std::string Error::text() const {
  if (const auto* error = http()) return error->text();
  // http() gave nullptr, so the variant holds Other here.
  return std::get<Other>(value_).text;
}

}  // namespace web
