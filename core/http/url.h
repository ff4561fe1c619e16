#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Why `url` cannot be sent (its syntax, as libcurl's URL parser reads it), or nullopt when it is
// well-formed. Schemes are not judged here: an unsupported one fails when the request is sent.
std::optional<std::string> checkUrl(std::string_view url);

// checkUrl for the URLs of one base, which is checked once here: a URL that is a well-formed http
// or https base followed by "/" and printable ASCII (no blank, no control character) is known to be
// well-formed without parsing it, since the base alone decides its scheme and authority and the
// parser refuses nothing else in a path or query. Anything else is parsed.
class BaseUrlCheck {
 public:
  explicit BaseUrlCheck(std::string base);
  std::optional<std::string> operator()(std::string_view url) const;

 private:
  std::string base_;
  bool shortcut_;  // the base is http(s) and well-formed
};

// `url` without its query part (from the first "?" on), for log records and error texts that must
// not show credentials carried in a query.
std::string_view withoutQuery(std::string_view url);

// `url` without the user-info part of its authority (everything up to and including the
// authority's last "@"), for log records and error texts that must not show credentials written
// into a URL. The authority follows the scheme and its slashes, or starts the text when there are
// none, and ends at the first "/", "?" or "#".
std::string withoutUserInfo(std::string_view url);

// The authority of `url`, found as withoutUserInfo finds it, without its user-info: the host,
// in brackets for an IPv6 address, and the port if one is written.
std::string_view hostAndPort(std::string_view url);

// The scheme and host of a well-formed URL, lower-cased; nullopt when it does not parse.
struct UrlOrigin {
  std::string scheme;
  std::string host;  // without brackets for an IPv6 address
};
std::optional<UrlOrigin> urlOrigin(std::string_view url);

// Whether `host` names this machine's loopback interface ("localhost", 127.0.0.0/8 or ::1).
bool isLoopbackHost(std::string_view host);

}  // namespace http
