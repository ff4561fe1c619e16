#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/curl_exchange.h"
#include "core/http/header_map.h"
#include "gateway/configuration.h"

// The gateway's HTTP clients and the conventions its platform requests share.
namespace gateway {

// An HTTP client of the gateway. perform never throws for a failed exchange: the result says why.
// The clients made here are light: their requests go over the calling thread's libcurl handles,
// one per proxy setting and peer (scheme, host and port), which keep their connections alive from
// one request to the next, whichever client sent it. No two threads share a handle.
class IHttpClient {
 public:
  virtual ~IHttpClient() = default;
  // Sends one request and waits for the whole answer; safe to call from several threads at once.
  virtual http::Result perform(const http::Request& request) = 0;
};

// Makes the clients with default settings that frame uploads, confirmations, device creations
// and deletions use, one per request.
class IClientFactory {
 public:
  virtual ~IClientFactory() = default;
  virtual std::unique_ptr<IHttpClient> newClient() = 0;
};

// The overall limit of every exchange when the settings do not give one.
inline constexpr std::chrono::milliseconds kDefaultExchangeTimeout =
    std::chrono::seconds(kDefaultExchangeTimeoutSeconds);

// Default settings: the whole exchange limited to `exchangeTimeout`, connection set-up to 30
// seconds, a proxy from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper or lower case). The shared
// client without the proxy option, and every client of DefaultClientFactory, has them.
std::unique_ptr<IHttpClient> NewDefaultClient(
    std::chrono::milliseconds exchangeTimeout = kDefaultExchangeTimeout);

// A client whose only settings are `proxyUrl` and `exchangeTimeout`: every request goes through
// the proxy (none: directly), the environment is not consulted, and only the whole exchange is
// limited.
std::unique_ptr<IHttpClient> NewProxyClient(
    std::optional<std::string> proxyUrl,
    std::chrono::milliseconds exchangeTimeout = kDefaultExchangeTimeout);

// What the `proxy` option makes of the shared client: the default client when it is empty,
// otherwise a proxy client. A proxy that does not parse is logged as "Could not parse proxy URL
// [%s]. %v" with its password masked, and the client then sends directly. Read before logging is
// set up; the client is made once the settings give its time limit.
struct SharedClientSetting {
  bool viaProxyOption = false;
  std::optional<std::string> proxyUrl;  // with the option: none when it did not parse
};
SharedClientSetting readProxyOption(std::string_view proxyOption);
std::unique_ptr<IHttpClient> NewSharedClient(
    const SharedClientSetting& setting,
    std::chrono::milliseconds exchangeTimeout = kDefaultExchangeTimeout);

// Both at once.
std::unique_ptr<IHttpClient> SetupSharedClient(
    std::string_view proxyOption,
    std::chrono::milliseconds exchangeTimeout = kDefaultExchangeTimeout);

// `url` with the password of its user information replaced by "xxxxx"
// ("http://u:secret@proxy:3128" gives "http://u:xxxxx@proxy:3128"). Works on texts that do not
// parse as URLs too, so that a malformed proxy option never shows its password.
std::string maskUrlPassword(std::string_view url);

// The client factory of the running gateway: NewDefaultClient for every request.
class DefaultClientFactory : public IClientFactory {
 public:
  explicit DefaultClientFactory(std::chrono::milliseconds exchangeTimeout = kDefaultExchangeTimeout)
      : exchangeTimeout_(exchangeTimeout) {}
  std::unique_ptr<IHttpClient> newClient() override { return NewDefaultClient(exchangeTimeout_); }

 private:
  std::chrono::milliseconds exchangeTimeout_;
};

// "Basic " and the padded standard Base64 of user, ":" and password.
std::string basicAuthorization(std::string_view user, std::string_view password);

// The Authorization value of every platform request, computed anew from the settings.
std::string generateOrvanHeader(const Configuration& config);

// A GET of `OrvanURL` followed by `pathAndQuery`, with the platform's Authorization, "Accept"
// "application/json" and "Cache-Control" "no-cache": the platform's lists and device queries.
http::Request platformGet(const Configuration& config, std::string_view pathAndQuery);

// The status line's text without the protocol, such as "200 OK" (success is exactly that text).
std::string statusText(const http::Result& result);

// The header fields as a map of each name to its list of values: "map[Date:[x] Via:[a b]]".
// The values of Set-Cookie, Cookie, Authorization and Proxy-Authorization show as "xxxxx".
std::string formatHeaderMap(const http::HeaderMap& headers);

// The text that stands for a failed exchange in log records, such as
// `Get "http://host/path": Failed to connect ...`; the URL is shown without its query and
// without a password.
std::string exchangeFailure(const http::Request& request, const http::Result& result);

}  // namespace gateway
