#include "gateway/orvan_client.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/http/url.h"
#include "core/text/base64.h"
#include "wendal/logging/logging.h"

namespace gateway {
namespace {

constexpr std::chrono::seconds kDefaultConnectTimeout{30};

// One libcurl exchange per thread: an exchange serves one request at a time, and a thread's
// exchange keeps its connections alive for that thread's next requests.
http::CurlExchange& threadExchange() {
  thread_local http::CurlExchange exchange;
  return exchange;
}

class CurlClient : public IHttpClient {
 public:
  enum class ProxyRule { Environment, Fixed };

  CurlClient(ProxyRule rule, std::string proxy,
             std::optional<std::chrono::milliseconds> connectTimeout)
      : rule_(rule), proxy_(std::move(proxy)), connectTimeout_(connectTimeout) {}

  http::Result perform(const http::Request& request) override {
    http::Request sent = request;
    sent.timeout = std::chrono::milliseconds(0);
    sent.connectTimeout = connectTimeout_;
    if (rule_ == ProxyRule::Fixed) {
      sent.proxy = proxy_;  // empty: directly
      sent.noProxy.clear();
    } else {
      sent.proxy.reset();
      sent.ignoreEnvironmentProxy = false;
    }
    return threadExchange().perform(sent);
  }

 private:
  ProxyRule rule_;
  std::string proxy_;
  std::optional<std::chrono::milliseconds> connectTimeout_;
};

// Go-style method word of an error text: "Get", "Post".
std::string methodWord(std::string_view method) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    word += i == 0 ? c : static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  return word;
}

}  // namespace

std::unique_ptr<IHttpClient> NewDefaultClient() {
  return std::make_unique<CurlClient>(CurlClient::ProxyRule::Environment, "",
                                      std::chrono::milliseconds(kDefaultConnectTimeout));
}

std::unique_ptr<IHttpClient> NewProxyClient(std::optional<std::string> proxyUrl) {
  return std::make_unique<CurlClient>(CurlClient::ProxyRule::Fixed, proxyUrl.value_or(""),
                                      std::nullopt);
}

std::unique_ptr<IHttpClient> SetupSharedClient(std::string_view proxyOption) {
  if (proxyOption.empty()) return NewDefaultClient();
  std::optional<std::string> proxyUrl(proxyOption);
  if (std::optional<std::string> failure = http::checkUrl(proxyOption)) {
    const std::string shown = maskUrlPassword(proxyOption);
    LOG_ERROR().msg(
        fmt::format("Could not parse proxy URL [{}]. parse \"{}\": {}", shown, shown, *failure));
    proxyUrl.reset();
  }
  return NewProxyClient(std::move(proxyUrl));
}

std::string maskUrlPassword(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme != std::string_view::npos ? scheme + 3 : 0;
  // In a well-formed URL the user information ends at the last "@" of the authority. A malformed
  // text may hold a password with "/", "@" or ":" in it, so there the last "@" anywhere counts.
  std::string_view searched = url;
  if (!http::checkUrl(url)) {
    const std::size_t authorityEnd = url.find_first_of("/?#", start);
    searched = url.substr(0, authorityEnd);
  }
  const std::size_t at = searched.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + text::base64Encode(credentials);
}

std::string generateOrvanHeader(const Configuration& config) {
  return basicAuthorization(config.OrvanUsername, config.OrvanPassword);
}

http::Request platformGet(const Configuration& config, std::string_view pathAndQuery) {
  http::Request request;
  request.method = "GET";
  request.url = config.OrvanURL + std::string(pathAndQuery);
  request.headers = {{"Authorization", generateOrvanHeader(config)},
                     {"Accept", "application/json"},
                     {"Cache-Control", "no-cache"}};
  return request;
}

std::string statusText(const http::Result& result) {
  std::string text = std::to_string(result.status);
  if (!result.reason.empty()) text += " " + result.reason;
  return text;
}

std::string formatHeaderMap(const http::HeaderMap& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    // Session cookies and credentials are tokens: their values are never shown.
    const bool secret = http::headerNameEquals(name, "Set-Cookie") ||
                        http::headerNameEquals(name, "Cookie") ||
                        http::headerNameEquals(name, "Authorization") ||
                        http::headerNameEquals(name, "Proxy-Authorization");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out += ' ';
      out += secret ? std::string_view("xxxxx") : std::string_view(values[i]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

std::string exchangeFailure(const http::Request& request, const http::Result& result) {
  const std::string reason = result.error ? result.error->text : std::string("no answer");
  return fmt::format("{} \"{}\": {}", methodWord(request.method),
                     maskUrlPassword(http::withoutQuery(request.url)), reason);
}

}  // namespace gateway
