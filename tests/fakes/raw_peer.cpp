/*
 * Runs a small HTTP listener on loopback with one accepting thread and one thread per connection.
 * A session gathers bytes until a whole request is there, stores its head and body, then answers.
 * The stored requests and the session threads share one mutex, and a stop flag checked between
 * short polls ends the threads.
 */
#include "tests/fakes/raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace fakes {

namespace {

// The value of the head's Content-Length, 0 when it has none.
std::size_t contentLength(const std::string& head) {
  // The search starts at the first line break, so the request line is skipped; "Content-Length:
  // 12" gives 12, as stoul passes over the space and stops at the line's end.
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) {
      return std::stoul(head.substr(at + 15));
    }
  }
  return 0;
}

}  // namespace

RawPeer::RawPeer(bool paused) : accepting_(!paused) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left 0, so bind picks a free one and getsockname reads it back.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, paused ? 0 : 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener_);
    throw std::runtime_error("listen");
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawPeer::~RawPeer() {
  stopping_ = true;
  // The accept thread ends first, so no session can be added after the swap below.
  acceptThread_.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  // Joined without the mutex, which a session may still need to store a request.
  for (std::thread& session : sessions) session.join();
  close(listener_);
}

std::vector<RawPeer::Received> RawPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void RawPeer::clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

bool RawPeer::waitReadable(int fd) const {
  while (!stopping_) {
    pollfd entry{fd, POLLIN, 0};
    // A hang-up also counts as readable; the read then gives 0 and the session ends.
    if (poll(&entry, 1, 20) > 0) return true;
  }
  return false;
}

void RawPeer::acceptLoop() {
  while (!stopping_) {
    if (!accepting_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!waitReadable(listener_)) return;
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    sessions_.emplace_back([this, connection] { serve(connection); });
  }
}

void RawPeer::serve(int connection) {
  std::string buffer;
  char chunk[4096];
  while (waitReadable(connection)) {
    const ssize_t got = read(connection, chunk, sizeof chunk);
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    // One read may bring several requests or part of one; an incomplete rest stays in the buffer.
    for (;;) {
      const std::size_t headEnd = buffer.find("\r\n\r\n");
      if (headEnd == std::string::npos) break;
      const std::string head = buffer.substr(0, headEnd + 4);
      const std::size_t bodyLength = contentLength(head);
      if (buffer.size() < head.size() + bodyLength) break;
      {
        // Stored before the answer goes out, so a client that has its answer finds the request in
        // received().
        std::lock_guard lock(mutex_);
        received_.push_back({head, buffer.substr(head.size(), bodyLength)});
      }
      buffer.erase(0, head.size() + bodyLength);
      static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (write(connection, kAnswer, sizeof kAnswer - 1) < 0) break;
    }
  }
  close(connection);
}

}  // namespace fakes
