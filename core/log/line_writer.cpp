/*
 * Sends lines to the two standard streams with direct write calls, holding a mutex per stream
 * until the whole line is out.
 */
#include "core/log/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace logging {
namespace {

void writeWhole(int fd, std::mutex& turn, std::string_view line) {
  std::lock_guard lock(turn);
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0) {
      // Interrupted before any byte went out, so the same rest is tried again.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void writeStandardOutput(std::string_view line) {
  static std::mutex turn;
  writeWhole(STDOUT_FILENO, turn, line);
}

void writeStandardError(std::string_view line) {
  static std::mutex turn;
  writeWhole(STDERR_FILENO, turn, line);
}

}  // namespace logging
