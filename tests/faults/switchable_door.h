#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback port that a test switches between refusing every connection (bound, not listening:
// the system answers each attempt with a reset) and passing every connection on, byte for byte, to
// a peer on another port. It lets a program meet a peer that is down and then, on the same
// address, the peer that is up again.
namespace faults {

class SwitchableDoor {
 public:
  // Binds a port of its own on 127.0.0.1 and starts out refusing; `target` is the peer's port.
  explicit SwitchableDoor(unsigned short target);
  // Closes the port and every connection passed on, and joins their threads.
  ~SwitchableDoor();
  SwitchableDoor(const SwitchableDoor&) = delete;
  SwitchableDoor& operator=(const SwitchableDoor&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Starts listening and passing connections on.
  void open();
  // Stops listening: later connection attempts are refused; connections already passed on stay.
  void refuse();

 private:
  void acceptLoop(int listener);
  void pump(int client);
  int bindPort();

  const unsigned short target_;
  unsigned short port_ = 0;
  std::mutex mutex_;
  int socket_ = -1;  // bound; listening while open
  bool open_ = false;
  std::thread acceptThread_;
  std::vector<int> connections_;  // both ends of every connection passed on, while open
  std::vector<std::thread> pumps_;
  std::atomic<bool> stopping_{false};
};

}  // namespace faults
