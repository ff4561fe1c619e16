#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace server {

// A listen address that cannot be used, or a listener that cannot be opened. The text reads like
// "listen tcp 127.0.0.1:80: bind: permission denied".
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A listen address split into its parts: "" and ":8080" mean every interface, "127.0.0.1:0" and
// "[::1]:8080" one address, "localhost:8080" the addresses of a host name.
struct ListenAddress {
  std::string host;  // empty for every interface; IPv6 literals without brackets
  std::uint16_t port = 0;
};

// Splits `text`; throws ListenError naming the fault (missing port, bad port, stray colons).
ListenAddress parseListenAddress(std::string_view text);

// "host:port" with an IPv6 host in brackets, as the start line shows a bound address.
std::string formatHostPort(std::string_view host, std::uint16_t port);

}  // namespace server
