/*
 * Switches one loopback port between refusing connections and relaying them to a peer's port. One
 * thread accepts while the door is open and starts a pump thread for each client, which connects
 * to the peer and copies bytes both ways. The mutex covers the socket, the open flag and the lists
 * of descriptors and threads that these threads share with the caller. Threads are joined with the
 * mutex released, since they take it themselves on their way out.
 */
#include "tests/faults/switchable_door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace faults {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
// turns a peer that is gone into a false result instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Ends a connection with a reset instead of an orderly close.
void resetOnClose(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

SwitchableDoor::SwitchableDoor(unsigned short target) : target_(target) {
  socket_ = bindPort();
}

SwitchableDoor::~SwitchableDoor() {
  // Set before refuse(), which then binds no new socket, and seen by the pumps, which then leave
  // their loops.
  stopping_ = true;
  refuse();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (std::thread& thread : pumps) thread.join();
  std::lock_guard lock(mutex_);
  if (socket_ >= 0) ::close(socket_);
}

std::string SwitchableDoor::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

int SwitchableDoor::bindPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On the first call port_ is 0 and the system picks a free port, which getsockname then reads
  // back. Later calls bind that same number again, so url() stays valid across switches.
  sockaddr_in address = loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  return fd;
}

void SwitchableDoor::open() {
  std::lock_guard lock(mutex_);
  if (open_) return;
  if (::listen(socket_, 128) != 0) throw std::runtime_error("listen failed");
  open_ = true;
  acceptThread_ = std::thread([this, listener = socket_] { acceptLoop(listener); });
}

void SwitchableDoor::refuse() {
  std::thread accepting;
  int listener = -1;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    listener = socket_;
    accepting.swap(acceptThread_);
  }
  // Wakes the blocked accept; the descriptor stays valid until the thread is joined.
  ::shutdown(listener, SHUT_RDWR);
  accepting.join();
  ::close(listener);
  // A shut-down listener is not reused: a new socket on the same port, bound but not listening,
  // gives the refusing state.
  const int fresh = stopping_ ? -1 : bindPort();
  std::lock_guard lock(mutex_);
  socket_ = fresh;
}

void SwitchableDoor::acceptLoop(int listener) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by refuse()
    }
    std::lock_guard lock(mutex_);
    // A client accepted while refuse() was already under way is dropped here, so no pump starts
    // after the door is closed.
    if (!open_) {
      ::close(client);
      return;
    }
    pumps_.emplace_back([this, client] { pump(client); });
  }
}

// Passes bytes both ways until either side ends; a reset from one side is passed on as a reset.
void SwitchableDoor::pump(int client) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(target_);
  if (upstream < 0 ||
      ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    resetOnClose(client);
    ::close(client);
    if (upstream >= 0) ::close(upstream);
    return;
  }
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard lock(mutex_);
    connections_.push_back(client);
    connections_.push_back(upstream);
  }
  pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool clientOpen = true;
  bool upstreamOpen = true;
  char buffer[64 * 1024];
  // The 200 ms poll timeout bounds how long an idle connection takes to notice stopping_. An end
  // of input from one side closes only that direction, so a client that has finished sending can
  // still receive its answer.
  while ((clientOpen || upstreamOpen) && !stopping_) {
    ends[0].events = clientOpen ? POLLIN : 0;
    ends[1].events = upstreamOpen ? POLLIN : 0;
    if (::poll(ends, 2, 200) < 0 && errno != EINTR) break;
    for (int side = 0; side < 2; ++side) {
      if (ends[side].revents == 0) continue;
      const int from = ends[side].fd;
      const int to = ends[1 - side].fd;
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got > 0) {
        if (!sendAll(to, buffer, static_cast<std::size_t>(got))) clientOpen = upstreamOpen = false;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // A reset (or another failure) on one side: the other side gets a reset too.
        resetOnClose(to);
        clientOpen = upstreamOpen = false;
        break;
      }
      // An orderly end of one direction.
      ::shutdown(to, SHUT_WR);
      (side == 0 ? clientOpen : upstreamOpen) = false;
    }
  }
  {
    // Both descriptors leave the list before they are closed. Otherwise the destructor could shut
    // down a number the system had already given to another socket.
    std::lock_guard lock(mutex_);
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [&](int fd) { return fd == client || fd == upstream; }),
                       connections_.end());
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace faults
