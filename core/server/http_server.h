#pragma once

#include <atomic>
#include <chrono>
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
#include <vector>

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
  // Largest request body; a longer one is answered 413 before it is read (from its Content-Length,
  // or as soon as its chunks pass the limit) and the connection closes. 0: no limit.
  std::uint64_t bodyLimit = 0;
  // The head of a request must arrive within this time of its first byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  // Longest pause between two reads of a body, and of a write of the answer.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(60)};
  // A kept-alive connection with no request in progress closes after this time.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(180)};
  // Connections served at once; one more is answered 503 and closed at once. 0: derived from the
  // descriptors and threads the process may have, less the reserves below.
  std::size_t maxConnections = 0;
  std::size_t reservedDescriptors = 256;
  std::size_t reservedThreads = 256;
  // Descriptors one connection may hold at once: its socket, and any file its requests open.
  std::size_t descriptorsPerConnection = 1;
  // Stack of each connection thread: small, so that many idle keep-alive connections cost little.
  std::size_t connectionStackSize = 256 * 1024;
  // The answer to a request the server refuses itself (413, 503); plain text when not set.
  std::function<Response(int status)> refusal;
  // Told, at most once a second, how many connections were refused since it was last told.
  std::function<void(std::size_t refused, std::size_t cap)> reportRefused;
};

// A plain HTTP/1.1 server: one thread per connection, the requests of a connection in turn,
// keep-alive, and the limits of ServerOptions.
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

  // Accepts connections on the calling thread until stop() or requestStop(); throws
  // std::system_error when accepting fails for good.
  void serve();
  // Runs serve() on a thread of its own.
  void start();
  // Stops accepting, ends the open connections and waits until their threads are done.
  void stop();

  // The orderly stop, in two steps. requestStop() makes serve() return and closes every idle
  // connection; a request in progress is answered (with "Connection: close") and then its
  // connection closes. drain() then waits until every connection is done or `grace` has passed,
  // cuts what is left and gives the number of connections it had to cut.
  void requestStop();
  std::size_t drain(std::chrono::milliseconds grace);

  // Number of connections being served now, and how many may be.
  std::size_t openConnections() const;
  std::size_t connectionCap() const { return cap_; }

 private:
  struct Listener;
  class Connection;

  HttpServer(std::unique_ptr<Listener> listener, Handler handler, ServerOptions options);
  void launch(std::unique_ptr<Connection> connection);
  Response refusalAnswer(int status) const;
  void refuse(int fd);
  void closeRefused(bool all);
  void reportRefusals(bool now);
  bool track(int fd);
  void untrack(int fd);

  std::unique_ptr<Listener> listener_;
  Handler handler_;
  ServerOptions options_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::size_t cap_ = 1;
  std::atomic<bool> stopping_{false};
  // Readable once a stop was asked for: wakes the acceptor and every idle connection.
  int stopEvent_ = -1;
  std::thread serveThread_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_set<int> sockets_;  // open connections, shut down by stop()
  std::size_t threads_ = 0;          // connection threads still running

  // Refused connections, answered 503, drain for a moment before they close (on the acceptor).
  struct Refused {
    int fd;
    std::chrono::steady_clock::time_point closeAt;
  };
  std::vector<Refused> refused_;
  std::size_t refusedCount_ = 0;  // since the last report
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace server
