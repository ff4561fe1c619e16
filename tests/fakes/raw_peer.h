#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// A peer on 127.0.0.1 that keeps the exact bytes of every request it receives (the head up to its
// blank line, and the body of the Content-Length) and answers each with an empty 200. Built
// `paused`, it listens with the shortest accept queue and accepts nothing until resume(): once one
// connection waits in the queue, further connection attempts hang in their set-up.
class RawPeer {
 public:
  struct Received {
    std::string head;
    std::string body;
  };

  explicit RawPeer(bool paused = false);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  unsigned short port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + authority(); }
  void resume() { accepting_ = true; }

  std::vector<Received> received() const;
  void clear();

 private:
  // Waits on `fd` for input in short steps so that a stopping peer is noticed; false on stop.
  bool waitReadable(int fd) const;
  void acceptLoop();
  void serve(int connection);

  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> accepting_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<Received> received_;
};

}  // namespace fakes
