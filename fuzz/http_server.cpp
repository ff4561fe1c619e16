// The HTTP server core fed raw bytes through a real loopback connection: each input is written on
// a new connection, the writing side is shut, and the answer is read until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/server/http_server.h"
#include "fuzz/fuzz_support.h"

namespace {

std::unique_ptr<server::HttpServer> running;

// Answers by path: the body back, an exception (answered 500), a large answer, or the request's
// shape.
server::Response answer(server::Request& request, const server::ConnectionInfo&) {
  server::Response response;
  const std::string_view path = request.path();
  if (path == "/echo") {
    response.body = request.body;
  } else if (path == "/throw") {
    throw std::runtime_error("handler failed");
  } else if (path == "/big") {
    response.body.assign(64 * 1024, 'x');
  } else if (path == "/close") {
    response.close = true;
  } else {
    response.headers.add("Content-Type", "text/plain");
    response.body = request.method + " " + request.target + " " +
                    std::to_string(request.headers.size()) + " " +
                    std::to_string(request.body.size()) + " " + std::string(request.rawQuery());
  }
  return response;
}

int connectLoopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is retried for a while with a fresh socket: the machine may be short of
  // ports or the listener's backlog full for a moment.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    if (attempt == 200)
      fuzz::fail("the server stopped accepting connections", std::strerror(error));
    ::usleep(50 * 1000);
  }
}

// Writes what the server will take; it may close early (an error answer), which is fine.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

struct Received {
  std::string bytes;
  bool timedOut = false;
};

// Reads until the server closes (or resets), at most 16 MB; `timedOut` when `deadline` passed
// first.
Received readUntilClosed(int fd, std::chrono::milliseconds deadline) {
  Received received;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buffer[16384];
  while (received.bytes.size() < 16 * 1024 * 1024) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) == 0) {
      received.timedOut = true;
      break;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server::ServerOptions options;
  options.headerLimit = 8 * 1024;  // reachable with the fuzzer's input sizes
  running = server::HttpServer::listen("127.0.0.1:0", answer, options);
  running->start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = connectLoopback(running->port());
  sendAll(fd, fuzz::textOf(data, size));
  ::shutdown(fd, SHUT_WR);
  // Generous: the server answers at once, but the machine may be loaded.
  const Received received = readUntilClosed(fd, std::chrono::seconds(20));
  // Reset rather than linger in TIME_WAIT: a long run would use up the loopback ports.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  if (received.timedOut) fuzz::fail("the server kept a connection whose client had finished");
  const std::string& bytes = received.bytes;
  if (!bytes.empty() && !bytes.starts_with("HTTP/1.1 ") && !bytes.starts_with("HTTP/1.0 ")) {
    fuzz::fail("the server wrote something that is not an HTTP answer", bytes);
  }
  // Each connection's thread ends once its peer is gone; a pile of them is a leak.
  if (running->openConnections() > 256) fuzz::fail("connections are not ended");
  return 0;
}
