#include "core/http/curl_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "core/http/curl_global.h"
#include "core/http/environment_proxy.h"
#include "core/http/url.h"
#include "core/text/ascii.h"

namespace http {
namespace {

// "scheme://authority" at the start of `url` (up to the first "/", "?" or "#" after the "//");
// empty when `url` does not start with a scheme and "://".
std::string_view originPrefix(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == 0 || separator == std::string_view::npos) return {};
  for (const char c : url.substr(0, separator)) {
    const bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!schemeChar) return {};
  }
  return url.substr(0, url.find_first_of("/?#", separator + 3));
}

// The parts of a URL where libcurl, handed its origin parsed once and path and query set as they
// are, holds exactly what its parse of the whole text gives, and so sends the same bytes: an
// "http://" or "https://" origin whose authority is printable ASCII without "%" or "\", then a
// path longer than "/" and perhaps a query that is not empty, all printable ASCII without blank,
// "%", "#" or "\". (A part set on its own has its escapes lower-cased where a parse keeps them; a
// parse drops a lone "/" and keeps an empty query.) Dot segments stay as written either way: the
// handle keeps paths as they are. Any other URL is libcurl's to parse.
struct UrlParts {
  std::string_view origin;                         // "scheme://authority"
  std::string_view rest;                           // from the path's "/" on
  std::size_t queryMark = std::string_view::npos;  // of the "?" in `rest`
};

std::optional<UrlParts> splitPlainUrl(std::string_view url) {
  // Longer URLs are rare: they take libcurl's own parse.
  constexpr std::size_t kLongest = 1 << 16;
  if (url.size() > kLongest) return std::nullopt;
  std::size_t authority = 0;
  if (url.starts_with("http://")) {
    authority = 7;
  } else if (url.starts_with("https://")) {
    authority = 8;
  } else {
    return std::nullopt;
  }
  auto plain = [](char c) { return c > ' ' && c < 0x7f && c != '%' && c != '\\'; };
  std::size_t at = authority;
  while (at < url.size() && plain(url[at]) && url[at] != '/' && url[at] != '?' && url[at] != '#') {
    ++at;
  }
  if (at == authority || at == url.size() || url[at] != '/') return std::nullopt;
  UrlParts parts{url.substr(0, at), url.substr(at)};
  for (std::size_t i = 0; i < parts.rest.size(); ++i) {
    const char c = parts.rest[i];
    if (!plain(c) || c == '#') return std::nullopt;
    if (c == '?' && parts.queryMark == std::string_view::npos) parts.queryMark = i;
  }
  const std::size_t pathLength = std::min(parts.queryMark, parts.rest.size());
  if (pathLength <= 1 || parts.queryMark + 1 == parts.rest.size()) return std::nullopt;
  return parts;
}

// Collects the answer while libcurl delivers it. An interim answer (1xx) is dropped when the next
// status line arrives.
struct Collector {
  Result result;
  bool headerComplete = false;  // the final answer's header has been received in full

  void headerLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      statusLine(line);
      return;
    }
    if (headerComplete) return;  // trailer lines after a chunked body are not headers
    if (line.empty()) {
      headerComplete = result.status >= 200;
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      result.headers.continueLast(trim(line));
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    result.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }

  void statusLine(std::string_view line) {
    result.status = 0;
    result.reason.clear();
    result.headers.clear();
    headerComplete = false;
    // "HTTP/1.1 200 OK": the version, the code, then the reason phrase (which may hold blanks).
    const std::size_t firstBlank = line.find(' ');
    if (firstBlank == std::string_view::npos) return;
    std::string_view rest = line.substr(firstBlank + 1);
    const std::size_t secondBlank = rest.find(' ');
    const std::string_view code = rest.substr(0, secondBlank);
    int status = 0;
    for (char c : code) {
      if (c < '0' || c > '9' || status > 999) return;
      status = status * 10 + (c - '0');
    }
    result.status = status;
    if (secondBlank != std::string_view::npos) result.reason = trim(rest.substr(secondBlank + 1));
  }

  static std::string trim(std::string_view text) { return std::string(text::trimBlanks(text)); }
};

extern "C" std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  try {
    collector->headerLine(std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return size * count;
}

extern "C" std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  try {
    collector->result.body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

// libcurl sends a request again on a fresh connection when a reused one closed before any answer
// byte. The peer may well have read the first copy and acted on it, so only a GET or HEAD goes out
// a second time; any other request fails instead. libcurl asks this before each attempt.
struct Attempts {
  bool repeatable = false;
  int made = 0;
  bool refused = false;
};

extern "C" int onAttempt(void* user, char*, char*, int, int) {
  auto* attempts = static_cast<Attempts*>(user);
  ++attempts->made;
  if (attempts->made == 1 || (attempts->repeatable && attempts->made == 2)) {
    return CURL_PREREQFUNC_OK;
  }
  attempts->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return ErrorKind::Transfer;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
      return ErrorKind::Protocol;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::Tls;
    default:
      return ErrorKind::Other;
  }
}

bool isSeparator(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// A header field name is a token (RFC 9110): visible characters other than separators.
bool isTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || isSeparator(c)) return false;
  }
  return true;
}

// A value may not end the line early or smuggle a second header in.
bool isSendableValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool hasHeader(const Request& request, std::string_view name) {
  for (const auto& [headerName, value] : request.headers) {
    if (headerNameEquals(headerName, name)) return true;
  }
  return false;
}

long milliseconds(std::chrono::milliseconds duration) {
  return duration.count() <= 0 ? 0L : static_cast<long>(duration.count());
}

Result failure(ErrorKind kind, std::string text) {
  Result result;
  result.error = TransportError{kind, std::move(text)};
  return result;
}

}  // namespace

const char* errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest:
      return "invalid request";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Transfer:
      return "transfer";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Other:
      break;
  }
  return "other";
}

struct CurlExchange::State {
  Collector collector;
  Attempts attempts;
  char errorText[CURL_ERROR_SIZE] = {};
  // The request's header lines, each ended by a NUL, and the list through which libcurl reads
  // them; both keep their storage from one request to the next.
  std::string headerText;
  std::vector<std::size_t> headerStarts;
  std::vector<curl_slist> headerList;
  // The proxy options as last set; libcurl copies them, so they are set only when they change.
  bool proxySet = false;
  std::string proxy;
  std::string noProxy;
  // Whether the request as last set opens a connection of its own and closes it after.
  bool ownConnection = false;
  // The origin of the last URL split by splitPlainUrl, and libcurl's parse of it (null when it
  // does not parse); its path and query are those of the request being sent.
  std::string parsedOrigin;
  CURLU* originUrl = nullptr;
  // Path and query of that request, each ended by a NUL.
  std::string urlParts;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { curl_url_cleanup(originUrl); }

  // libcurl's parse of `url` for `curl`, where one made per origin is known to send the same
  // bytes as a parse of the whole text (see splitPlainUrl); nullptr where libcurl is to parse
  // the text. Valid until the next call.
  CURLU* parsedUrl(CURL* curl, const std::string& url) {
    const std::optional<UrlParts> parts = splitPlainUrl(url);
    if (!parts) return nullptr;
    if (originUrl == nullptr || parts->origin != parsedOrigin) {
      // The handle may still point at the parse about to go.
      curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);
      curl_url_cleanup(originUrl);
      originUrl = nullptr;
      parsedOrigin.assign(parts->origin);
      CURLU* parsed = curl_url();
      if (parsed == nullptr) throw std::bad_alloc();
      // The flags with which libcurl parses a URL given as text, on a handle that keeps paths
      // as they are.
      const CURLUcode code =
          curl_url_set(parsed, CURLUPART_URL, parsedOrigin.c_str(),
                       CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
      if (code != CURLUE_OK) {
        curl_url_cleanup(parsed);
        if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
        return nullptr;  // libcurl's parse of the text says why
      }
      originUrl = parsed;
    }
    urlParts.assign(parts->rest);
    const char* query = nullptr;
    if (parts->queryMark != std::string_view::npos) {
      urlParts[parts->queryMark] = '\0';
      query = urlParts.c_str() + parts->queryMark + 1;
    }
    // The parts are valid: only memory can lack.
    if (curl_url_set(originUrl, CURLUPART_PATH, urlParts.c_str(), 0) != CURLUE_OK ||
        curl_url_set(originUrl, CURLUPART_QUERY, query, 0) != CURLUE_OK) {
      throw std::bad_alloc();
    }
    return originUrl;
  }
};

CurlExchange::CurlExchange() : state_(std::make_unique<State>()) {
  ensureCurlGlobalInit();
  handle_ = curl_easy_init();
  if (handle_ == nullptr) throw std::bad_alloc();
  setSharedOptions();
}

CurlExchange::~CurlExchange() {
  curl_easy_cleanup(handle_);
}

void CurlExchange::setSharedOptions() {
  CURL* curl = handle_;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, state_->errorText);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state_->collector);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state_->collector);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onAttempt);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &state_->attempts);
  state_->proxySet = false;
  state_->ownConnection = false;
}

ProxyChoice CurlExchange::environmentProxy(const std::string& url) {
  // The choice follows from the scheme and host alone, and a URL that does not parse connects
  // directly as well: an origin once found direct stays direct whatever follows it.
  const std::string_view origin = originPrefix(url);
  if (!origin.empty() && origin == directOrigin_) return {};
  ProxyChoice choice = proxyFromEnvironment(url);
  if (!origin.empty() && choice.proxy.empty() && urlOrigin(url)) directOrigin_.assign(origin);
  return choice;
}

Result CurlExchange::perform(const Request& request) {
  CURL* curl = handle_;
  State& state = *state_;

  if (request.url.find('\0') != std::string::npos) {
    return failure(ErrorKind::InvalidRequest, "invalid control character in URL");
  }
  std::string& headerText = state.headerText;
  std::vector<std::size_t>& headerStarts = state.headerStarts;
  headerText.clear();
  headerStarts.clear();
  auto append = [&](std::string_view name, std::string_view separator, std::string_view value) {
    headerStarts.push_back(headerText.size());
    headerText.append(name).append(separator).append(value).push_back('\0');
  };
  for (const auto& [name, value] : request.headers) {
    if (!isTokenName(name)) {
      return failure(ErrorKind::InvalidRequest, "invalid header field name \"" + name + "\"");
    }
    if (!isSendableValue(value)) {
      return failure(ErrorKind::InvalidRequest, "invalid header field value for \"" + name + "\"");
    }
    if (headerNameEquals(name, "Content-Length")) continue;
    // libcurl drops a header written "Name:" and sends "Name;" as a header with an empty value.
    if (value.empty()) {
      append(name, ";", {});
    } else {
      append(name, ": ", value);
    }
  }
  // libcurl's own defaults would add headers the caller did not ask for.
  if (!hasHeader(request, "Accept")) append("Accept:", {}, {});
  const bool sendsBody =
      request.body.has_value() || request.method == "POST" || request.method == "PUT";
  if (sendsBody) {
    if (!hasHeader(request, "Content-Type")) append("Content-Type:", {}, {});
    if (!hasHeader(request, "Expect")) append("Expect:", {}, {});
  }
  // The lines are complete, so their addresses hold now.
  std::vector<curl_slist>& headerList = state.headerList;
  headerList.resize(headerStarts.size());
  for (std::size_t i = 0; i < headerList.size(); ++i) {
    headerList[i].data = headerText.data() + headerStarts[i];
    headerList[i].next = i + 1 < headerList.size() ? &headerList[i + 1] : nullptr;
  }

  // An empty proxy text makes libcurl connect directly and not read the environment itself.
  ProxyChoice proxy;
  if (request.proxy) {
    proxy = ProxyChoice{*request.proxy, request.noProxy};
  } else if (!request.ignoreEnvironmentProxy) {
    proxy = environmentProxy(request.url);
  }
  CURLU* parsed = state.parsedUrl(curl, request.url);

  // Every option one request sets is set again by the next, so none carries over: the method
  // (with NOBODY and the body), the custom method word, the headers, the limits and the proxy.
  if (sendsBody) {
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                     request.method == "POST" ? nullptr : request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                     request.method == "GET" ? nullptr : request.method.c_str());
  }
  // With the parse and the same text, libcurl neither parses the text nor writes it anew.
  curl_easy_setopt(curl, CURLOPT_CURLU, parsed);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.empty() ? nullptr : headerList.data());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(request.timeout));
  // libcurl reads 0 as its default of 300 seconds; the shortest limit it takes is 1 ms.
  long connectLimit = 0;
  if (request.connectTimeout) connectLimit = std::max(milliseconds(*request.connectTimeout), 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
  if (!state.proxySet || proxy.proxy != state.proxy || proxy.noProxy != state.noProxy) {
    state.proxySet = false;
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
    // An empty list, not none: libcurl would read the no_proxy variable itself.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    state.proxy = proxy.proxy;
    state.noProxy = proxy.noProxy;
    state.proxySet = true;
  }
  // libcurl 7.88 brackets the Host of a proxied request as it did for the first host of the
  // connection it reuses: an IPv6 address on one opened for a name goes bare ("Host: 2001:db8::1"),
  // a name on one opened for an address gets brackets. A request through a proxy to an IPv6
  // address therefore has a connection of its own, and no other request reuses it.
  const bool ownConnection = !proxy.proxy.empty() && hostAndPort(request.url).starts_with('[');
  if (ownConnection != state.ownConnection) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, ownConnection ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, ownConnection ? 1L : 0L);
    state.ownConnection = ownConnection;
  }

  state.collector = Collector{};
  state.attempts = Attempts{};
  state.attempts.repeatable = request.method == "GET" || request.method == "HEAD";
  state.errorText[0] = '\0';
  const CURLcode code = curl_easy_perform(curl);
  // The body is the caller's: no pointer to it outlives this call.
  if (sendsBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  if (code != CURLE_OK || state.attempts.made != 1) {
    // libcurl counts the repeats of requests closed on a reused connection over the handle's
    // life and refuses any after the fifth; a reset (which keeps the connection) starts it anew.
    curl_easy_reset(curl);
    setSharedOptions();
  }

  const char* errorText = state.errorText;
  Collector& collector = state.collector;
  Result result = std::move(collector.result);
  if (state.attempts.refused) {
    return failure(ErrorKind::Transfer,
                   "connection closed after the request was sent, before any answer");
  }
  if (code == CURLE_OK) {
    if (result.status == 0) {
      return failure(ErrorKind::Protocol, "the answer carries no status line");
    }
    return result;
  }
  TransportError error{kindOf(code), errorText[0] != '\0' ? errorText : curl_easy_strerror(code)};
  // libcurl says "unsupported protocol" also for an HTTP/0.9 answer (one without status line).
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    const std::optional<UrlOrigin> origin = urlOrigin(request.url);
    if (origin && (origin->scheme == "http" || origin->scheme == "https")) {
      error.kind = ErrorKind::Protocol;
    }
  }
  if (collector.headerComplete && result.status != 0) {
    result.bodyCutOff = true;
    result.error = std::move(error);
    return result;
  }
  return failure(error.kind, std::move(error.text));
}

}  // namespace http
