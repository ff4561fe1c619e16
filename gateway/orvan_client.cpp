#include "gateway/orvan_client.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/http/url.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/base64.h"

namespace gateway {
namespace {

constexpr std::chrono::seconds kDefaultConnectTimeout{30};

// "scheme://authority" of a URL: requests with the same one can go over the same connection.
std::string_view originOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme != std::string_view::npos ? scheme + 3 : 0;
  return url.substr(0, url.find_first_of("/?#", start));
}

// The libcurl exchanges of one thread, one per route: the proxy setting (none: the environment's)
// and the origin. An exchange serves one request at a time and keeps a single connection alive, and
// a thread of the gateway alternates between peers (a message page, then a frame upload; a
// creation, then its confirmation): with one exchange per route every connection stays open. The
// few peers the gateway talks to fit; beyond that the least recently used exchange goes.
class ThreadExchanges {
 public:
  http::CurlExchange& forRoute(const std::optional<std::string>& proxy, std::string_view url) {
    const std::string_view origin = originOf(url);
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.origin == origin && entry.proxy == proxy;
    });
    if (found != entries_.end()) {
      std::rotate(found, found + 1, entries_.end());
    } else {
      if (entries_.size() >= kMaxRoutes) entries_.erase(entries_.begin());
      entries_.push_back(Entry{proxy, std::string(origin), std::make_unique<http::CurlExchange>()});
    }
    return *entries_.back().exchange;
  }

 private:
  static constexpr std::size_t kMaxRoutes = 8;
  struct Entry {
    std::optional<std::string> proxy;
    std::string origin;
    std::unique_ptr<http::CurlExchange> exchange;
  };
  std::vector<Entry> entries_;  // the most recently used last
};

http::CurlExchange& threadExchange(const std::optional<std::string>& proxy, std::string_view url) {
  thread_local ThreadExchanges exchanges;
  return exchanges.forRoute(proxy, url);
}

// A client of fixed settings; its requests go through the calling thread's exchanges.
class CurlClient : public IHttpClient {
 public:
  // `proxy`: every request through it (empty: directly); none: the environment's proxy variables.
  CurlClient(std::optional<std::string> proxy, std::chrono::milliseconds exchangeTimeout,
             std::optional<std::chrono::milliseconds> connectTimeout)
      : proxy_(std::move(proxy)),
        exchangeTimeout_(exchangeTimeout),
        connectTimeout_(connectTimeout) {}

  http::Result perform(const http::Request& request) override {
    http::Request sent = request;
    // A peer that accepts and then never answers, or stops halfway, must not hold a poll step or a
    // callback for ever.
    sent.timeout = exchangeTimeout_;
    sent.connectTimeout = connectTimeout_;
    sent.proxy = proxy_;
    if (proxy_) {
      sent.noProxy.clear();
    } else {
      sent.ignoreEnvironmentProxy = false;
    }
    return threadExchange(proxy_, sent.url).perform(sent);
  }

 private:
  std::optional<std::string> proxy_;
  std::chrono::milliseconds exchangeTimeout_;
  std::optional<std::chrono::milliseconds> connectTimeout_;
};

}  // namespace

std::unique_ptr<IHttpClient> NewDefaultClient(std::chrono::milliseconds exchangeTimeout) {
  return std::make_unique<CurlClient>(std::nullopt, exchangeTimeout,
                                      std::chrono::milliseconds(kDefaultConnectTimeout));
}

std::unique_ptr<IHttpClient> NewProxyClient(std::optional<std::string> proxyUrl,
                                            std::chrono::milliseconds exchangeTimeout) {
  return std::make_unique<CurlClient>(proxyUrl.value_or(""), exchangeTimeout, std::nullopt);
}

SharedClientSetting readProxyOption(std::string_view proxyOption) {
  if (proxyOption.empty()) return {};
  SharedClientSetting setting{true, std::string(proxyOption)};
  if (std::optional<std::string> failure = http::checkUrl(proxyOption)) {
    const std::string shown = maskUrlPassword(proxyOption);
    LOG_ERROR().msg(
        fmt::format("Could not parse proxy URL [{}]. parse \"{}\": {}", shown, shown, *failure));
    setting.proxyUrl.reset();
  }
  return setting;
}

std::unique_ptr<IHttpClient> NewSharedClient(const SharedClientSetting& setting,
                                             std::chrono::milliseconds exchangeTimeout) {
  if (!setting.viaProxyOption) return NewDefaultClient(exchangeTimeout);
  return NewProxyClient(setting.proxyUrl, exchangeTimeout);
}

std::unique_ptr<IHttpClient> SetupSharedClient(std::string_view proxyOption,
                                               std::chrono::milliseconds exchangeTimeout) {
  return NewSharedClient(readProxyOption(proxyOption), exchangeTimeout);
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
  return fmt::format("{} \"{}\": {}", text::methodWord(request.method),
                     maskUrlPassword(http::withoutQuery(request.url)), reason);
}

}  // namespace gateway
