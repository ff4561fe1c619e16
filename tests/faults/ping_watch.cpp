/*
 * Runs a probe on a background thread until stopped, counting empty results and keeping any other
 * text, a std::exception's included, as a failure. One mutex guards the stop flag, the counter and
 * the failure list; one condition variable serves both the pause between probes and callers
 * waiting for answers. The probe itself runs without the lock, so readers and stop() can get in
 * during a slow exchange.
 */
#include "tests/faults/ping_watch.h"

#include "core/server/test_client.h"

namespace faults {

// thread_ is declared last, so the mutex, flag and counter exist before run() uses them.
PingWatch::PingWatch(Probe probe, std::chrono::milliseconds interval)
    : probe_(std::move(probe)), interval_(interval), thread_([this] { run(); }) {}

PingWatch::~PingWatch() {
  stop();
}

void PingWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PingWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    std::string failure;
    try {
      failure = probe_();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    if (failure.empty()) {
      ++answered_;
    } else {
      failures_.push_back(std::move(failure));
    }
    changed_.notify_all();
    changed_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

bool PingWatch::waitForAnswers(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  const std::size_t target = answered_ + count;
  // stop() also ends this wait, so the count is compared again: from 4 with `count` 2, only 6
  // gives true.
  return changed_.wait_for(lock, deadline, [&] { return answered_ >= target || stopping_; }) &&
         answered_ >= target;
}

std::size_t PingWatch::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::vector<std::string> PingWatch::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

Probe httpExchangeProbe(unsigned short port, std::string request, int status, std::string body) {
  return [port, request = std::move(request), status, body = std::move(body)]() -> std::string {
    server::testing::RawConnection connection(port);
    connection.send(request);
    const auto answer = connection.readResponse();
    if (!answer) return "no answer";
    if (answer->status != status || (!body.empty() && answer->body != body)) {
      return answer->statusLine + " " + answer->body;
    }
    return {};
  };
}

Probe httpProbe(unsigned short port, std::string target, int status) {
  return httpExchangeProbe(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", status,
      "");
}

}  // namespace faults
