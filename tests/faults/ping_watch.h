#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Asks a program again and again, on a thread of its own, whether it still answers: the key
// service's ping, the gateway's callback listener. A probe gives the empty text when the answer was
// right and a description of what went wrong otherwise.
namespace faults {

using Probe = std::function<std::string()>;

class PingWatch {
 public:
  // Starts probing at once, then every `interval` after the previous answer.
  explicit PingWatch(Probe probe,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~PingWatch();
  PingWatch(const PingWatch&) = delete;
  PingWatch& operator=(const PingWatch&) = delete;

  // Stops probing; waits for a probe under way.
  void stop();
  // Waits until `count` more probes than now have been answered right; false when `deadline`
  // passed first.
  bool waitForAnswers(std::size_t count,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30));

  std::size_t answered() const;
  std::vector<std::string> failures() const;

 private:
  void run();

  Probe probe_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t answered_ = 0;
  std::vector<std::string> failures_;
  std::thread thread_;
};

// A probe that sends GET `target` to 127.0.0.1:`port` on a fresh connection and wants status
// `status` (reads give up after 30 seconds).
Probe httpProbe(unsigned short port, std::string target, int status = 200);
// A probe that sends `request` (complete, "Connection: close" included) and wants `status` and
// `body`.
Probe httpExchangeProbe(unsigned short port, std::string request, int status, std::string body);

}  // namespace faults
