/*
 * Builds the standard output value, testing once, here, whether it is a terminal.
 */
#include "core/web/output.h"

#include <unistd.h>

#include "core/log/line_writer.h"

namespace web {

Output Output::standardOutput() {
  return Output{logging::writeStandardOutput, ::isatty(STDOUT_FILENO) == 1};
}

}  // namespace web
