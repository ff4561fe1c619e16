#pragma once

#include <functional>
#include <string_view>

namespace web {

// Where the framework writes its lines: the banner, the start line, the access log and its own log
// records. Every line goes out in one call, line break included, so lines of concurrent requests
// never mix and none waits in a buffer.
struct Output {
  std::function<void(std::string_view line)> write;
  // Status numbers in the access log are coloured (for a terminal).
  bool colour = false;

  // Standard output, coloured when it is a terminal.
  static Output standardOutput();
};

}  // namespace web
