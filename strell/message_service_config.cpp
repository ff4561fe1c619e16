/*
 * Fills credentials into a connection URL template, working on a copy so the stored template stays
 * intact.
 */
#include "strell/message_service_config.h"

#include <string_view>

namespace strell {
namespace {

void replaceFirst(std::string& text, std::string_view marker, const std::string& value) {
  const std::size_t at = text.find(marker);
  // Replacing at npos would throw std::out_of_range.
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

std::string MessageServiceConfig::BuildURL() const {
  std::string url = URL;
  replaceFirst(url, "${username}", Username);
  replaceFirst(url, "${password}", Password);
  return url;
}

}  // namespace strell
