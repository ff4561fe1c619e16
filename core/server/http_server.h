#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/server/http_types.h"
#include "core/server/listen_address.h"

namespace server {

// Answers one request. An exception it throws is answered 500 and the connection goes on.
using Handler = std::function<Response(Request&, const ConnectionInfo&)>;

struct ServerOptions {
  // Largest request head (request line and fields) accepted; a larger one is answered 431. Any
  // one field may use all of it. 1 MiB is the head that HTTP servers commonly accept by default
  // (Go's net/http among them), so no client that works elsewhere is refused, while the memory a
  // head can cost a connection thread stays bounded.
  std::size_t headerLimit = 1024 * 1024;
  // Stack of each connection thread: small, so that many idle keep-alive connections cost little.
  std::size_t connectionStackSize = 256 * 1024;
};

// A plain HTTP/1.1 server: one thread per connection, the requests of a connection in turn,
// keep-alive, no time limits and no body-size limit.
class HttpServer {
 public:
  // Opens the listener on `address` (see parseListenAddress); throws ListenError.
  static std::unique_ptr<HttpServer> listen(std::string_view address, Handler handler,
                                            ServerOptions options = {});
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, such as "[::]:8080" or "127.0.0.1:41234".
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

  // Accepts connections on the calling thread until stop(); throws std::system_error when
  // accepting fails for good.
  void serve();
  // Runs serve() on a thread of its own.
  void start();
  // Stops accepting, ends the open connections and waits until their threads are done.
  void stop();

  // Number of connections being served now.
  std::size_t openConnections() const;

 private:
  struct Listener;
  class Connection;

  HttpServer(std::unique_ptr<Listener> listener, Handler handler, ServerOptions options);
  void launch(std::unique_ptr<Connection> connection);
  bool track(int fd);
  void untrack(int fd);

  std::unique_ptr<Listener> listener_;
  Handler handler_;
  ServerOptions options_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread serveThread_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_set<int> sockets_;  // open connections, shut down by stop()
  std::size_t threads_ = 0;          // connection threads still running
};

}  // namespace server
