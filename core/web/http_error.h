#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json/codec.h"

namespace web {

// An error that carries its own answer: a status and a message, sent as {"message": text} when the
// message is a text, or as the message's own JSON when it is a record.
class HttpError {
 public:
  HttpError(int status, std::string_view message);

  // The message is a record, sent as its JSON and printed as its field values in braces.
  template <::json::Record R>
  HttpError(int status, const R& record)
      : HttpError(fromJson(status, ::json::encode(record).text, ::json::printV(record))) {}

  // The message is already encoded: `json` is the body, `printed` the message as logs show it.
  static HttpError fromJson(int status, std::string json, std::string printed);

  int status() const { return status_; }
  // Compact JSON of the answer's body.
  const std::string& bodyJson() const { return body_; }
  // The message as logs show it: the text, or a record's values in braces.
  const std::string& message() const { return printed_; }
  // "code=404, message=Not Found", as the access log shows it.
  std::string text() const;

 private:
  HttpError() = default;

  int status_ = 500;
  std::string body_;
  std::string printed_;
};

// The framework's own answers.
HttpError notFound();             // 404 {"message":"Not Found"}
HttpError methodNotAllowed();     // 405 {"message":"Method Not Allowed"}
HttpError internalServerError();  // 500 {"message":"Internal Server Error"}

// What a handler or middleware gives back when it fails: an HttpError, answered as it says, or any
// other failure, answered 500 {"message":"Internal Server Error"} and logged with its text.
class Error {
 public:
  Error(HttpError error)
      : value_(std::move(error)) {}  // NOLINT: handlers return HttpError directly
  // A failure without an answer of its own.
  static Error other(std::string text);

  // The HttpError, or nullptr for any other failure.
  const HttpError* http() const { return std::get_if<HttpError>(&value_); }
  // The text the access log shows.
  std::string text() const;

 private:
  struct Other {
    std::string text;
  };
  explicit Error(Other other) : value_(std::move(other)) {}

  std::variant<HttpError, Other> value_;
};

// A handler's outcome: nullopt when it answered, otherwise the error to answer.
using Result = std::optional<Error>;

}  // namespace web
