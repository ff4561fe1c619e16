#include "core/server/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/server/connection_limits.h"
#include "core/server/request_parser.h"
#include "core/server/response_head.h"
#include "core/server/timed_socket.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Idle connections give back read buffers that grew beyond this.
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;
// Room for the fields of a usual request, taken once per connection.
constexpr std::size_t kUsualFieldCount = 16;
// Keep-alive probes of accepted sockets: first after 3 idle minutes, then every 3 minutes.
constexpr int kKeepAliveSeconds = 180;
// How long a closing connection drains what the client still sends (see lingeringClose).
constexpr int kLingerMilliseconds = 500;
constexpr std::size_t kLingerBytes = 256 * 1024;

void logLine(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line so that lines of concurrent connections do not interleave.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

bool isHttpParseError(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

std::string ipText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

Response plainAnswer(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text) + "\n";
  response.close = true;
  return response;
}

const char* standardReason(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct HttpServer::Listener {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
};

// The whole life of one accepted connection: wait for a request, read it, answer it, repeat while
// keep-alive holds, then close.
class HttpServer::Connection {
 public:
  Connection(HttpServer& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), stream_(socket_.native_handle()) {
    request_.headers.reserve(kUsualFieldCount);
  }

  tcp::socket& socket() { return socket_; }
  HttpServer& server() { return server_; }

  void run() {
    try {
      configureSocket();
      stream_.limitWrites(server_.options_.sendTimeout);
      beast::flat_buffer buffer;
      while (waitForRequest(buffer) && serveOne(buffer) && !server_.stopping_) {
        if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();
        if (head_.capacity() > kIdleBufferCapacity) std::string().swap(head_);
        request_.reset();  // what the last request left goes back before the connection waits
      }
    } catch (const std::exception& e) {
      // Such as memory running out for a huge body: this connection ends, the server goes on.
      logLine("http: connection from " + formatHostPort(info_.remoteIp, info_.remotePort) +
              " ended: " + e.what());
    }
    lingeringClose();
  }

 private:
  void configureSocket() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket_.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);

    if (const auto remote = socket_.remote_endpoint(ec); !ec) {
      info_.remoteIp = ipText(remote.address());
      info_.remotePort = remote.port();
    }
    if (const auto local = socket_.local_endpoint(ec); !ec) {
      info_.localIp = ipText(local.address());
      info_.localPort = local.port();
    }
  }

  // Waits for the first byte of the next request, for at most the idle time-out; false when none
  // came or the server is stopping. Bytes already read (a pipelined request) count as arrived.
  bool waitForRequest(const beast::flat_buffer& buffer) {
    if (buffer.size() > 0) return true;
    const auto end = Clock::now() + server_.options_.idleTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting[2] = {{socket_.native_handle(), POLLIN, 0}, {server_.stopEvent_, POLLIN, 0}};
      const int ready =
          ::poll(waiting, 2, static_cast<int>(std::min<long long>(left.count(), 3600 * 1000)));
      if (ready < 0 && errno != EINTR) return false;
      // A request that arrived before this thread got here is in progress, stop or not: its
      // client is owed an answer (the stop event stays readable, so this never waits).
      if (ready > 0 && waiting[0].revents != 0) return true;
      if (server_.stopping_) return false;
    }
  }

  // Serves one request; false when the connection is to close.
  bool serveOne(beast::flat_buffer& buffer) {
    const ServerOptions& options = server_.options_;
    Request& request = request_;  // emptied after the last one (see run)
    detail::RequestParser parser(request, options.headerLimit, options.bodyLimit);

    beast::error_code ec;
    stream_.limitReads(Clock::now() + options.headerTimeout, options.headerTimeout);
    http::read_header(stream_, buffer, parser, ec);
    if (ec) return answerReadFailure(ec, 11);

    if (!parser.is_done()) {
      if (request.version >= 11 &&
          equalsIgnoreCase(request.headers.get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) return false;
      }
      stream_.limitReads(Clock::time_point::max(), options.bodyTimeout);
      http::read(stream_, buffer, parser, ec);
      if (ec) return answerReadFailure(ec, static_cast<unsigned>(request.version));
    }
    if (const auto length = parser.content_length()) request.contentLength = *length;
    request.chunked = parser.chunked();
    request.keepAlive = parser.keep_alive();

    Response response = callHandler(request);
    const bool keepAlive = request.keepAlive && !response.close && !server_.stopping_;
    const bool head = request.method == "HEAD";
    if (!write(response, static_cast<unsigned>(request.version), keepAlive, head)) return false;
    return keepAlive;
  }

  // Answers a request that could not be read, where there is still someone to answer.
  bool answerReadFailure(const beast::error_code& ec, unsigned version) {
    if (ec == http::error::header_limit) {
      write(plainAnswer(431, "Request Header Fields Too Large"), version, false, false);
    } else if (ec == http::error::body_limit) {
      write(server_.refusalAnswer(413), version, false, false);
    } else if (isHttpParseError(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      write(plainAnswer(400, "Bad Request"), version, false, false);
    }
    // End of stream, a message cut off by the peer, a time-out or a socket error: the connection
    // just closes.
    return false;
  }

  Response callHandler(Request& request) {
    try {
      return server_.handler_(request, info_);
    } catch (const std::exception& e) {
      logLine("http: panic serving " + formatHostPort(info_.remoteIp, info_.remotePort) + ": " +
              e.what());
    } catch (...) {
      logLine("http: panic serving " + formatHostPort(info_.remoteIp, info_.remotePort) +
              ": unknown exception");
    }
    Response response = plainAnswer(500, "Internal Server Error");
    response.close = false;
    return response;
  }

  // Writes the answer, head and body, in one gathered write; false when the connection broke.
  bool write(const Response& response, unsigned version, bool keepAlive, bool head) {
    if (response.status < 100 || response.status > 999) {
      return write(plainAnswer(500, "Internal Server Error"), version, keepAlive, head);
    }
    head_.clear();
    detail::appendResponseHead(head_, response, version, keepAlive, head);
    const bool withBody = !head && !detail::statusForbidsBody(response.status);
    const std::array<asio::const_buffer, 2> pieces = {
        asio::buffer(head_),
        asio::buffer(response.body.data(), withBody ? response.body.size() : 0)};
    beast::error_code ec;
    asio::write(stream_, pieces, ec);
    return !ec;
  }

  // Closes our side and drains what the client still sends for a moment: closing a socket with
  // unread data resets the connection, which can destroy the answer before the client read it.
  void lingeringClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    const int fd = socket_.native_handle();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
    std::size_t drained = 0;
    char scratch[4096];
    while (drained < kLingerBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
      const auto n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    socket_.close(ec);
  }

  HttpServer& server_;
  tcp::socket socket_;
  detail::TimedSocket stream_;
  ConnectionInfo info_;
  // The request being served and the head of its answer: their memory serves the next ones.
  Request request_;
  std::string head_;
};

namespace {

struct Candidate {
  tcp::endpoint endpoint;
  bool dualStack = false;
};

std::vector<Candidate> candidatesFor(const ListenAddress& address, std::string_view text) {
  if (address.host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, or IPv4 alone where IPv6 is missing.
    return {{tcp::endpoint(tcp::v6(), address.port), true},
            {tcp::endpoint(tcp::v4(), address.port), false}};
  }
  beast::error_code ec;
  const auto literal = asio::ip::make_address(address.host, ec);
  if (!ec) return {{tcp::endpoint(literal, address.port), false}};

  asio::io_context context;
  tcp::resolver resolver(context);
  const auto results =
      resolver.resolve(address.host, std::to_string(address.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    throw ListenError("listen tcp " + std::string(text) + ": lookup " + address.host + ": " +
                      (ec ? ec.message() : std::string("no such host")));
  }
  // Like other servers, listen on one address of the name, preferring IPv4.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return {{entry.endpoint(), false}};
  }
  return {{results.begin()->endpoint(), false}};
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::listen(std::string_view address, Handler handler,
                                               ServerOptions options) {
  const ListenAddress parsed = parseListenAddress(address);
  auto listener = std::make_unique<Listener>();
  auto& acceptor = listener->acceptor;

  std::string failure;
  for (const auto& candidate : candidatesFor(parsed, address)) {
    beast::error_code ec;
    acceptor.open(candidate.endpoint.protocol(), ec);
    if (ec) {
      if (failure.empty()) failure = "socket: " + ec.message();
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (candidate.dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    const char* step = "bind";
    acceptor.bind(candidate.endpoint, ec);
    if (!ec) {
      step = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      failure.clear();
      break;
    }
    // Only a missing address family lets the next candidate try; anything else is final.
    failure = std::string(step) + ": " + ec.message();
    acceptor.close(ec);
    break;
  }
  if (!acceptor.is_open()) {
    throw ListenError("listen tcp " + std::string(address) + ": " + failure);
  }

  auto server = std::unique_ptr<HttpServer>(
      new HttpServer(std::move(listener), std::move(handler), std::move(options)));
  return server;
}

HttpServer::HttpServer(std::unique_ptr<Listener> listener, Handler handler, ServerOptions options)
    : listener_(std::move(listener)), handler_(std::move(handler)), options_(std::move(options)) {
  beast::error_code ec;
  const auto local = listener_->acceptor.local_endpoint(ec);
  port_ = local.port();
  address_ = formatHostPort(local.address().to_string(), port_);
  cap_ = options_.maxConnections != 0
             ? options_.maxConnections
             : deriveConnectionCap(options_.descriptorsPerConnection, options_.connectionStackSize,
                                   options_.reservedDescriptors, options_.reservedThreads);
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  listener_->acceptor.non_blocking(true, ec);
}

HttpServer::~HttpServer() {
  stop();
  ::close(stopEvent_);
}

Response HttpServer::refusalAnswer(int status) const {
  if (options_.refusal) return options_.refusal(status);
  return plainAnswer(status, standardReason(status));
}

void HttpServer::serve() {
  using std::chrono::milliseconds;
  milliseconds backoff{0};
  const int listenFd = listener_->acceptor.native_handle();
  const auto protocol = listener_->acceptor.local_endpoint().protocol();
  while (!stopping_) {
    reportRefusals(false);
    // Wake at least once a second: refusals are reported and refused connections closed in time.
    std::vector<pollfd> waiting{{listenFd, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    for (const Refused& refused : refused_) waiting.push_back({refused.fd, POLLIN, 0});
    auto timeout = milliseconds(1000);
    const auto now = Clock::now();
    for (const Refused& refused : refused_) {
      timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(refused.closeAt - now));
    }
    const int ready = ::poll(waiting.data(), waiting.size(),
                             static_cast<int>(std::max(timeout, milliseconds(0)).count()));
    if (stopping_) break;
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
    closeRefused(false);
    if (ready <= 0 || waiting[0].revents == 0) continue;

    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EINTR ||
          code == EPROTO) {
        continue;
      }
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors or memory for a moment: wait instead of spinning.
        backoff = std::min(backoff == milliseconds{0} ? milliseconds{5} : backoff * 2,
                           milliseconds{1000});
        logLine("http: Accept error: " + std::error_code(code, std::system_category()).message() +
                "; retrying in " + std::to_string(backoff.count()) + "ms");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      throw std::system_error(code, std::system_category(), "accept");
    }
    backoff = milliseconds{0};
    if (openConnections() >= cap_) {
      refuse(fd);
      continue;
    }
    tcp::socket socket(listener_->context);
    beast::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    launch(std::make_unique<Connection>(*this, std::move(socket)));
  }
  closeRefused(true);
  reportRefusals(true);
  // Connections that come now are refused by the system instead of waiting in the backlog.
  beast::error_code ec;
  listener_->acceptor.close(ec);
}

// Answers a connection above the cap with 503 at once, without a thread of its own: what the
// client sent so far is read and dropped, the answer written if there is room, and the
// connection kept a moment on the acceptor's list so that closing it does not reset the answer.
void HttpServer::refuse(int fd) {
  ++refusedCount_;
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  const Response answer = refusalAnswer(503);
  std::string text = "HTTP/1.1 503 Service Unavailable\r\n";
  for (const auto& [name, value] : answer.headers) {
    if (!detail::isFramingField(name) && !detail::hasLineBreakOrNul(name) &&
        !detail::hasLineBreakOrNul(value)) {
      text += name + ": " + value + "\r\n";
    }
  }
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  text += answer.body;
  [[maybe_unused]] const auto sent =
      ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  constexpr std::size_t kMaxRefusedOpen = 1024;
  if (refused_.size() >= kMaxRefusedOpen) {
    ::close(refused_.front().fd);
    refused_.erase(refused_.begin());
  }
  refused_.push_back(Refused{fd, Clock::now() + std::chrono::milliseconds(kLingerMilliseconds)});
}

// Closes the refused connections whose moment is over or whose client is done (all of them when
// `all`), dropping what they still send.
void HttpServer::closeRefused(bool all) {
  const auto now = Clock::now();
  std::erase_if(refused_, [&](const Refused& refused) {
    char scratch[4096];
    ssize_t n = 0;
    while ((n = ::recv(refused.fd, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
    }
    const bool clientDone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (!all && !clientDone && refused.closeAt > now) return false;
    ::close(refused.fd);
    return true;
  });
}

void HttpServer::reportRefusals(bool now) {
  if (refusedCount_ == 0) return;
  const auto time = Clock::now();
  if (!now && time - lastReport_ < std::chrono::seconds(1)) return;
  lastReport_ = time;
  const std::size_t count = std::exchange(refusedCount_, 0);
  if (options_.reportRefused) {
    options_.reportRefused(count, cap_);
  } else {
    logLine("http: refused " + std::to_string(count) + " connections above the limit of " +
            std::to_string(cap_));
  }
}

void HttpServer::start() {
  serveThread_ = std::thread([this] {
    try {
      serve();
    } catch (const std::exception& e) {
      logLine(std::string("http: serving stopped: ") + e.what());
    }
  });
}

void HttpServer::requestStop() {
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stopEvent_, &one, sizeof one);
}

std::size_t HttpServer::drain(std::chrono::milliseconds grace) {
  requestStop();
  if (serveThread_.joinable() && serveThread_.get_id() != std::this_thread::get_id()) {
    serveThread_.join();
  }
  std::unique_lock lock(mutex_);
  if (idle_.wait_for(lock, grace, [this] { return threads_ == 0; })) return 0;
  const std::size_t cut = threads_;
  for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  // A connection whose handler is still at work ends when the handler returns; do not wait for
  // ever on it.
  idle_.wait_for(lock, std::chrono::seconds(2), [this] { return threads_ == 0; });
  return cut;
}

void HttpServer::stop() {
  requestStop();
  if (serveThread_.joinable()) serveThread_.join();

  std::unique_lock lock(mutex_);
  for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t HttpServer::openConnections() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool HttpServer::track(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  sockets_.insert(fd);
  ++threads_;
  return true;
}

void HttpServer::untrack(int fd) {
  std::lock_guard lock(mutex_);
  sockets_.erase(fd);
}

namespace {

struct ThreadStart {
  std::function<void()> body;
};

void* runThread(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  start->body();
  return nullptr;
}

// Starts `body` on a detached thread with a stack of `stackSize` bytes; false when the system
// refuses another thread.
bool startDetachedThread(std::size_t stackSize, std::function<void()> body) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN));
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body)});
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attributes, &runThread, start.get());
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) return false;
  start.release();
  return true;
}

}  // namespace

void HttpServer::launch(std::unique_ptr<Connection> connection) {
  const int fd = connection->socket().native_handle();
  if (!track(fd)) return;
  Connection* raw = connection.release();
  const bool started = startDetachedThread(options_.connectionStackSize, [raw] {
    std::unique_ptr<Connection> owned(raw);
    HttpServer& server = owned->server();
    const int fd = owned->socket().native_handle();
    owned->run();
    // Forget the descriptor before it closes (it may be reused at once), close it, and only then
    // let stop() return: the socket belongs to the server's I/O context.
    server.untrack(fd);
    owned.reset();
    std::lock_guard lock(server.mutex_);
    --server.threads_;
    server.idle_.notify_all();
  });
  if (!started) {
    // At the thread limit: refused like a connection above the cap.
    std::unique_ptr<Connection> owned(raw);
    untrack(fd);
    const int kept = ::dup(fd);
    owned.reset();
    {
      std::lock_guard lock(mutex_);
      --threads_;
      idle_.notify_all();
    }
    if (kept >= 0) refuse(kept);
  }
}

}  // namespace server
