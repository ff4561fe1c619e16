/*
 * Splits listen addresses into host and port, and joins them again for display. The parser first
 * isolates the host and the port text, by bracket or by last colon, and then both forms share one
 * numeric check. Malformed input leaves through refuse, which throws, so the code after each check
 * can rely on it.
 */
#include "core/server/listen_address.h"

#include <charconv>

namespace server {

namespace {

[[noreturn]] void refuse(std::string_view text, std::string_view detail) {
  throw ListenError("listen tcp " + std::string(text) + ": address " + std::string(text) + ": " +
                    std::string(detail));
}

}  // namespace

ListenAddress parseListenAddress(std::string_view text) {
  if (text.empty()) return {};

  ListenAddress address;
  std::string_view portText;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) refuse(text, "missing ']' in address");
    if (close + 1 >= text.size() || text[close + 1] != ':') refuse(text, "missing port in address");
    address.host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) refuse(text, "missing port in address");
    // The split is at the last colon, so "::1:80" leaves "::1" as host and is refused: IPv6
    // literals need brackets.
    if (text.substr(0, colon).find_first_of(":[]") != std::string_view::npos) {
      refuse(text, "too many colons in address");
    }
    address.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }

  // An empty port means any port, as a bare ":" does.
  if (!portText.empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // The end check rejects trailing text such as "80x". A number too large for unsigned also
    // fails here, while 99999 parses and fails the range check below.
    if (ec != std::errc() || end != portText.data() + portText.size()) refuse(text, "unknown port");
    if (value > 65535) refuse(text, "invalid port");
    address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

std::string formatHostPort(std::string_view host, std::uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text + ":" + std::to_string(port);
}

}  // namespace server
