#pragma once

// A small raw-socket HTTP client for tests that need exact bytes on the wire: pipelining, HEAD,
// malformed requests, connection reuse. Loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/server/http_types.h"

namespace server::testing {

struct RawResponse {
  int status = 0;
  std::string statusLine;
  Headers headers;
  std::string body;
  std::string raw;  // header and body bytes as received
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`. Reads give up after `timeoutSeconds` so a broken server fails
  // the test instead of hanging it.
  explicit RawConnection(std::uint16_t port, int timeoutSeconds = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The local port of this connection, to tell connections apart on the server side.
  std::uint16_t localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  // Sends `bytes`. A server may answer a request it refuses to read to the end and then close:
  // sending stops there without an error, and false tells that not everything went out. The
  // answer that came first is still read by readResponse, as a client that reads while it
  // writes would see it.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response; `head` when it answers a HEAD request (no body follows). Empty when the
  // server closed the connection before a full response arrived.
  std::optional<RawResponse> readResponse(bool head = false) {
    std::size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse response;
    const std::string header = pending_.substr(0, headerEnd);
    const auto lineEnd = header.find("\r\n");
    response.statusLine = header.substr(0, lineEnd);
    if (response.statusLine.size() >= 12)
      response.status = std::stoi(response.statusLine.substr(9, 3));
    std::size_t position = lineEnd == std::string::npos ? header.size() : lineEnd + 2;
    while (position < header.size()) {
      auto next = header.find("\r\n", position);
      if (next == std::string::npos) next = header.size();
      const std::string line = header.substr(position, next - position);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.add(line.substr(0, colon), value);
      }
      position = next + 2;
    }
    std::size_t bodyLength = 0;
    const bool bodyless = head || response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
    if (!bodyless && response.headers.contains("Content-Length")) {
      bodyLength = std::stoull(std::string(response.headers.get("Content-Length")));
    }
    const std::size_t total = headerEnd + 4 + bodyLength;
    while (pending_.size() < total) {
      if (!fill()) return std::nullopt;
    }
    response.raw = pending_.substr(0, total);
    response.body = pending_.substr(headerEnd + 4, bodyLength);
    pending_.erase(0, total);
    return response;
  }

  // Waits until the server closes the connection; false when bytes arrived instead, or the wait
  // timed out.
  bool waitForClose() {
    if (!pending_.empty()) return false;
    char scratch[4096];
    const auto n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n > 0) pending_.append(scratch, static_cast<std::size_t>(n));
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char scratch[64 * 1024];
    const auto n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) return false;
    pending_.append(scratch, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// Sends `request` on a fresh connection and reads one response.
inline std::optional<RawResponse> exchange(std::uint16_t port, std::string_view request,
                                           bool head = false) {
  RawConnection connection(port);
  connection.send(request);
  return connection.readResponse(head);
}

}  // namespace server::testing
