#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/environment_proxy.h"
#include "core/http/header_map.h"

namespace http {

// One outgoing HTTP/1.1 request.
struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order, each as its own line; the only headers beside Host and Content-Length (the
  // length always comes from `body`, so a "Content-Length" entry here is not sent). An entry with
  // an empty value goes out as a header with an empty value.
  std::vector<std::pair<std::string, std::string>> headers;
  // POST and PUT always send a body (empty when absent); other methods only when it is present.
  std::optional<std::string> body;
  // Limit of the whole exchange: connecting, sending and receiving the complete answer. 0: none.
  std::chrono::milliseconds timeout{0};
  // Limit of connection set-up alone; libcurl's default (300 seconds) when absent.
  std::optional<std::chrono::milliseconds> connectTimeout;
  // Every request goes through this proxy, except to the hosts of `noProxy` (libcurl's list form:
  // comma-separated host names or domains, "*" for all). The environment is then not consulted.
  std::optional<std::string> proxy;
  std::string noProxy;
  // Without an explicit proxy: true connects directly, false uses the environment's proxy variables
  // (see environment_proxy.h).
  bool ignoreEnvironmentProxy = false;
};

enum class ErrorKind {
  InvalidRequest,  // malformed URL, unsupported scheme, a header that cannot be sent
  Connect,         // name resolution, connection set-up or the proxy failed
  Timeout,         // the time-out ran out
  Transfer,        // the connection broke or closed while sending or receiving
  Protocol,        // the peer's answer is not valid HTTP
  Tls,             // TLS handshake or certificate check failed
  Other,
};

struct TransportError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};

// What one exchange gave. Either an answer arrived (`status` is set), or `error` says why not.
// An answer whose body ended early (time-out, broken connection) keeps the status, the headers and
// the bytes received, sets `bodyCutOff` and says why in `error`.
struct Result {
  int status = 0;
  std::string reason;  // of the status line: "OK" in "HTTP/1.1 200 OK"
  HeaderMap headers;
  std::string body;
  bool bodyCutOff = false;
  std::optional<TransportError> error;

  bool answered() const { return status != 0; }
};

// One libcurl easy handle that sends one request at a time and keeps its connection alive for the
// next request to the same host. The options every request shares are set once; each request sets
// the rest. The origin of a plain URL is parsed once for the requests to it that follow. Not
// thread-safe: use one per thread.
class CurlExchange {
 public:
  CurlExchange();
  ~CurlExchange();
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  // Sends `request` and waits for its answer. Every failure of the exchange comes back in the
  // result; only a lack of memory throws (std::bad_alloc). When a reused connection closes before
  // any answer byte, a GET or HEAD goes out once more on a fresh connection; any other request is
  // never sent twice and fails with ErrorKind::Transfer.
  Result perform(const Request& request);

 private:
  struct State;

  // The environment's proxy choice for `url`; remembers the last origin found to connect directly.
  ProxyChoice environmentProxy(const std::string& url);
  // Sets the options that are the same for every request.
  void setSharedOptions();

  void* handle_;  // the CURL easy handle
  // What the handle's options point at from one request to the next.
  std::unique_ptr<State> state_;
  // "scheme://authority" of the last URL whose environment choice was a direct connection (the
  // environment of a running program does not change); empty when none.
  std::string directOrigin_;
};

// Lower-case name of a kind, for messages.
const char* errorKindName(ErrorKind kind);

}  // namespace http
