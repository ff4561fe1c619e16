/*
 * Writes text straight to the standard output descriptor, looping because one write may take only
 * part of it.
 */
#include "core/web/output.h"

#include <unistd.h>

#include <cerrno>

namespace web {

void writeStandardOutput(std::string_view line) {
  while (!line.empty()) {
    const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written < 0) {
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

Output Output::standardOutput() {
  return Output{writeStandardOutput, ::isatty(STDOUT_FILENO) == 1};
}

}  // namespace web
