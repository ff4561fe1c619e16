/*
 * Reads the request on demand and builds the answer in memory. The query is parsed at the first
 * lookup and kept in query_, so later lookups, the one for "pretty" included, share that parse.
 * Both ways of answering set committed_, and answerError tests it first, so a late error leaves a
 * finished answer as it is.
 */
#include "core/web/context.h"

#include "core/text/ascii.h"

namespace web {

Context::Context(server::Request& request, const server::ConnectionInfo& connection,
                 const Output& output)
    : request_(request), connection_(connection), output_(output) {}

// The reference holds as long as the context: query_ is filled once and not reset.
const QueryValues& Context::queryParams() const {
  if (!query_) query_ = parseQuery(request_.rawQuery());
  return *query_;
}

std::string Context::queryParam(std::string_view name) const {
  const auto& params = queryParams();
  const auto found = params.find(name);
  return found == params.end() || found->second.empty() ? std::string() : found->second.front();
}

bool Context::hasQueryParam(std::string_view name) const {
  return queryParams().find(name) != queryParams().end();
}

std::string Context::realIp() const {
  if (const auto forwarded = header("X-Forwarded-For"); !forwarded.empty()) {
    // Without a comma, find gives npos and substr keeps the whole value.
    return std::string(text::trimBlanks(forwarded.substr(0, forwarded.find(','))));
  }
  if (const auto real = header("X-Real-IP"); !real.empty())
    return std::string(text::trimBlanks(real));
  return connection_.remoteIp;
}

Result Context::jsonBlob(int status, std::string_view compactJson) {
  // Presence alone counts: "?pretty=false" indents too.
  std::string body =
      hasQueryParam("pretty") ? ::json::indent(compactJson, "  ") : std::string(compactJson);
  body += '\n';
  response_.status = status;
  response_.headers.set("Content-Type", std::string(kJsonContentType));
  response_.body = std::move(body);
  committed_ = true;
  return std::nullopt;
}

Result Context::noContent(int status) {
  response_.status = status;
  response_.body.clear();
  committed_ = true;
  return std::nullopt;
}

void Context::setResponseHeader(std::string name, std::string value) {
  response_.headers.set(std::move(name), std::move(value));
}

void Context::answerError(const Error& error) {
  if (committed_) return;
  if (const auto* http = error.http()) {
    jsonBlob(http->status(), http->bodyJson());
  } else {
    jsonBlob(500, internalServerError().bodyJson());
  }
}

std::size_t Context::bytesOut() const {
  // For HEAD the body stays in response_; only the count is zero.
  return request_.method == "HEAD" ? 0 : response_.body.size();
}

}  // namespace web
