#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace strell {

// The settings of one service pool (one configuration section).
struct HttpSettings {
  std::string URL;  // base URL; every request path is appended to it unchanged
  std::string Username;
  std::string Password;
  std::int64_t Max = 0;                 // worker threads; below 1 means one
  std::chrono::nanoseconds Timeout{0};  // limit of one whole exchange; 0 means none
};

}  // namespace strell
