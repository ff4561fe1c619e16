/*
 * Takes the URL apart with urlOrigin, then reads the variables that belong to its scheme, anew on
 * each call.
 */
#include "core/http/environment_proxy.h"

#include <cstdlib>
#include <optional>

#include "core/http/url.h"

namespace http {
namespace {

// The first of the two variables that is set and not empty.
std::string environmentValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxyChoice proxyFromEnvironment(std::string_view url) {
  const std::optional<UrlOrigin> origin = urlOrigin(url);
  // A URL that does not parse gives the same empty choice as a loopback host.
  if (!origin || isLoopbackHost(origin->host)) return {};
  ProxyChoice choice;
  // urlOrigin has lower-cased the scheme, so an exact comparison is enough.
  if (origin->scheme == "https") {
    choice.proxy = environmentValue("HTTPS_PROXY", "https_proxy");
  } else if (origin->scheme == "http") {
    choice.proxy = environmentValue("HTTP_PROXY", "http_proxy");
  }
  if (!choice.proxy.empty()) choice.noProxy = environmentValue("NO_PROXY", "no_proxy");
  return choice;
}

}  // namespace http
