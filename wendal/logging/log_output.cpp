#include "wendal/logging/log_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace logging::detail {

namespace {

// Serialises the write calls of one line, so that a line cut into several writes by the kernel (a
// full pipe, a signal) still comes out whole.
std::mutex outputMutex;

std::mutex sinkMutex;
std::atomic<bool> hasSink{false};
// Held by pointer and never destroyed at exit: threads may still be logging while statics go away.
std::function<void(std::string_view)>* sink = nullptr;

void writeAll(int fd, std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void writeLine(std::string_view line) {
  if (hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sinkMutex);
    if (sink != nullptr) {
      (*sink)(line);
      return;
    }
  }
  std::lock_guard lock(outputMutex);
  writeAll(STDERR_FILENO, line);
}

void setSink(std::function<void(std::string_view line)> newSink) {
  std::lock_guard lock(sinkMutex);
  delete sink;
  sink = newSink ? new std::function<void(std::string_view)>(std::move(newSink)) : nullptr;
  hasSink.store(sink != nullptr, std::memory_order_release);
}

}  // namespace logging::detail
