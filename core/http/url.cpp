#include "core/http/url.h"

#include "core/http/curl_global.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace http {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Parses `url` into a fresh handle; the failure text otherwise.
UrlHandle parse(std::string_view url, std::string& failure) {
  // c_str() would end the text at the NUL, and only the part before it would be checked.
  if (url.find('\0') != std::string_view::npos) {
    failure = "invalid control character in URL";
    return nullptr;
  }
  ensureCurlGlobalInit();
  UrlHandle handle(curl_url());
  if (!handle) {
    failure = "out of memory";
    return nullptr;
  }
  const std::string text(url);
  // The flags accept schemes this libcurl cannot transfer and keep dot segments in the path.
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (code != CURLUE_OK) {
    failure = curl_url_strerror(code);
    return nullptr;
  }
  return handle;
}

std::string part(CURLU* handle, CURLUPart which) {
  char* raw = nullptr;
  // A component the URL lacks is reported as an error code and becomes an empty string.
  if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  CurlText owned(raw);
  return std::string(owned.get());
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

}  // namespace

std::optional<std::string> checkUrl(std::string_view url) {
  std::string failure;
  if (parse(url, failure)) return std::nullopt;
  return failure;
}

BaseUrlCheck::BaseUrlCheck(std::string base)
    : base_(std::move(base)),
      // Bases of another scheme (file: reads its path differently) are always parsed.
      shortcut_((base_.starts_with("http://") || base_.starts_with("https://")) &&
                !checkUrl(base_)) {}

std::optional<std::string> BaseUrlCheck::operator()(std::string_view url) const {
  // Very long URLs are parsed.
  constexpr std::size_t kLongestKnown = 1 << 16;
  if (shortcut_ && url.size() <= kLongestKnown && url.size() > base_.size() &&
      url.starts_with(base_) && url[base_.size()] == '/') {
    const std::string_view rest = url.substr(base_.size());
    // Spaces, control characters and bytes outside ASCII are left to the parser.
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
      return std::nullopt;
    }
  }
  return checkUrl(url);
}

std::string_view withoutQuery(std::string_view url) {
  // Without a '?', find gives npos and substr returns the whole URL.
  return url.substr(0, url.find('?'));
}

namespace {

// Where the authority of `url` starts, where its host starts (after the user-info), and where it
// ends.
struct AuthoritySpan {
  std::size_t start = 0;
  std::size_t host = 0;
  std::size_t end = 0;
};

AuthoritySpan authoritySpan(std::string_view url) {
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  AuthoritySpan span;
  const std::size_t colon = url.find(':');
  const auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  if (colon != std::string_view::npos && colon > 0 &&
      ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z')) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), schemeChar)) {
    const std::size_t slashes = url.find_first_not_of('/', colon + 1);
    const std::size_t afterSlashes = slashes == std::string_view::npos ? url.size() : slashes;
    if (afterSlashes > colon + 1) span.start = afterSlashes;
  }
  span.end = std::min(url.find_first_of("/?#", span.start), url.size());
  const std::size_t at = url.substr(span.start, span.end - span.start).rfind('@');
  span.host = at == std::string_view::npos ? span.start : span.start + at + 1;
  return span;
}

}  // namespace

std::string withoutUserInfo(std::string_view url) {
  const AuthoritySpan span = authoritySpan(url);
  if (span.host == span.start) return std::string(url);
  std::string shown(url.substr(0, span.start));
  shown.append(url.substr(span.host));
  return shown;
}

std::string_view hostAndPort(std::string_view url) {
  const AuthoritySpan span = authoritySpan(url);
  return url.substr(span.host, span.end - span.host);
}

std::optional<UrlOrigin> urlOrigin(std::string_view url) {
  std::string failure;
  UrlHandle handle = parse(url, failure);
  if (!handle) return std::nullopt;
  UrlOrigin origin{lowered(part(handle.get(), CURLUPART_SCHEME)),
                   lowered(part(handle.get(), CURLUPART_HOST))};
  // An IPv6 host comes in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (origin.host.size() >= 2 && origin.host.front() == '[' && origin.host.back() == ']') {
    origin.host = origin.host.substr(1, origin.host.size() - 2);
  }
  return origin;
}

bool isLoopbackHost(std::string_view host) {
  const std::string name = lowered(std::string(host));
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace http
