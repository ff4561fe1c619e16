#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/codec.h"
#include "core/server/http_types.h"
#include "core/web/http_error.h"
#include "core/web/output.h"
#include "core/web/query.h"

namespace web {

// Content type of every answer the framework writes.
inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// One request on its way through middleware and handler: what came in, values that middleware
// leaves for the handler, and the answer being built.
class Context {
 public:
  Context(server::Request& request, const server::ConnectionInfo& connection, const Output& output);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- The request ----------------------------------------------------------------------------
  const server::Request& request() const { return request_; }
  const std::string& method() const { return request_.method; }
  // The path without query, as received.
  std::string_view path() const { return request_.path(); }
  // Path and query as received.
  const std::string& uri() const { return request_.target; }
  // The first value of the header, or the empty text.
  std::string_view header(std::string_view name) const { return request_.headers.get(name); }
  const std::string& body() const { return request_.body; }

  // Every query parameter, decoded.
  const QueryValues& queryParams() const;
  // The first value of the query parameter, decoded; the empty text when it is absent.
  std::string queryParam(std::string_view name) const;
  bool hasQueryParam(std::string_view name) const;

  // The peer address of the connection.
  const std::string& remoteAddress() const { return connection_.remoteIp; }
  // The client as proxies report it: the first address of X-Forwarded-For, else X-Real-IP, else the
  // peer address.
  std::string realIp() const;

  // ---- Values for the rest of the request -----------------------------------------------------
  void set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  // The value stored under `key` if it is a T, else nullptr.
  template <class T>
  const T* get(std::string_view key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? nullptr : std::any_cast<T>(&found->second);
  }

  // ---- The answer -----------------------------------------------------------------------------
  // Answers `compactJson` (one encoded JSON value) with the JSON content type and a trailing line
  // break, indented by two blanks when the query has "pretty".
  Result jsonBlob(int status, std::string_view compactJson);
  // Answers `value` encoded by the record codec; a value that cannot be encoded is an error.
  template <class T>
  Result json(int status, const T& value) {
    auto encoded = ::json::encode(value);
    if (!encoded.ok()) return Error::other(*encoded.error);
    return jsonBlob(status, encoded.text);
  }
  // Answers the status without a body.
  Result noContent(int status);
  // Sets a header of the answer (before it is written).
  void setResponseHeader(std::string name, std::string value);

  // Turns `error` into its answer unless an answer was already given: an HttpError as it says,
  // anything else 500 {"message":"Internal Server Error"}.
  void answerError(const Error& error);

  // Forgets an answer given so far (nothing is sent before the handler returns).
  void discardAnswer() {
    response_ = server::Response{};
    committed_ = false;
  }

  bool committed() const { return committed_; }
  const server::Response& response() const { return response_; }
  // Bytes of body sent to the client (none for HEAD).
  std::size_t bytesOut() const;
  // Moves the answer out; a request nobody answered gets 200 without a body.
  server::Response takeResponse() { return std::move(response_); }

  const Output& output() const { return output_; }

 private:
  server::Request& request_;
  const server::ConnectionInfo& connection_;
  const Output& output_;
  mutable std::optional<QueryValues> query_;
  std::map<std::string, std::any, std::less<>> values_;
  server::Response response_;
  bool committed_ = false;
};

}  // namespace web
