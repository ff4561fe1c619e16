#pragma once

#include <string>
#include <string_view>

namespace http {

// The proxy the usual environment variables choose for `url`: HTTP_PROXY or http_proxy for http,
// HTTPS_PROXY or https_proxy for https (the upper-case form first), NO_PROXY or no_proxy as the
// exceptions. Requests to this machine's loopback interface never go through the environment's
// proxy. An empty `proxy` means a direct connection.
struct ProxyChoice {
  std::string proxy;
  std::string noProxy;
};
ProxyChoice proxyFromEnvironment(std::string_view url);

}  // namespace http
