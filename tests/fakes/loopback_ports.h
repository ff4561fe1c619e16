#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Ports for tests that no other program on the machine can take from under them: one that refuses
// every connection for as long as the test holds it, and the ones a process has opened itself on
// port 0, read back from the system.
namespace fakes {

// A port on 127.0.0.1 that refuses every connection while the object lives: a socket bound to it
// that never listens, so each attempt is reset (ECONNREFUSED) and the port stays taken.
class RefusingPort {
 public:
  // Throws std::runtime_error when no port can be bound.
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The TCP ports on which process `pid` holds listening sockets, IPv4 and IPv6: its descriptors in
// /proc matched against the listening entries of its network namespace. Sorted, each once; empty
// once the process has ended.
std::vector<unsigned short> listeningPorts(pid_t pid);

// Waits until `pid` listens on a port that is not in `known` and gives it; nullopt when the
// deadline passed first.
std::optional<unsigned short> waitForListeningPort(pid_t pid, std::chrono::milliseconds deadline,
                                                   const std::vector<unsigned short>& known = {});

}  // namespace fakes
