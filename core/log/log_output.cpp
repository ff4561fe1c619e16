#include "core/log/log_output.h"

#include <atomic>
#include <mutex>

#include "core/log/line_writer.h"

namespace logging::detail {

namespace {

std::mutex sinkMutex;
std::atomic<bool> hasSink{false};
// Held by pointer and never destroyed at exit: threads may still be logging while statics go away.
std::function<void(std::string_view)>* sink = nullptr;

}  // namespace

void writeLine(std::string_view line) {
  if (hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sinkMutex);
    if (sink != nullptr) {
      (*sink)(line);
      return;
    }
  }
  writeStandardError(line);
}

void setSink(std::function<void(std::string_view line)> newSink) {
  std::lock_guard lock(sinkMutex);
  delete sink;
  sink = newSink ? new std::function<void(std::string_view)>(std::move(newSink)) : nullptr;
  hasSink.store(sink != nullptr, std::memory_order_release);
}

}  // namespace logging::detail
