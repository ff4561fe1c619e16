#pragma once

#include <cstdint>
#include <string>

namespace strell {

// The settings of a message service: a connection URL template and its credentials.
struct MessageServiceConfig {
  std::string URL;  // may hold "${username}" and "${password}"
  std::string Username;
  std::string Password;
  std::int64_t BufferSize = 0;

  // URL with its first "${username}" replaced by Username, then the first "${password}" of that
  // result replaced by Password; nothing is escaped.
  std::string BuildURL() const;
};

}  // namespace strell
