/*
 * Turns replies into the text that messages print: failed requests as their error line, others as
 * byte values, code and headers.
 */
#include "strell/web_response.h"

#include "core/text/absent.h"

namespace strell {

std::string ServiceError::Error() const {
  return fmt::format("Exception ({}) Body: {}", code_, body_);
}

std::string FormatReply(const IWebResponse& reply) {
  if (const auto* error = dynamic_cast<const ServiceError*>(&reply)) return error->Error();
  std::string text = "{[";
  bool first = true;
  // Without the unsigned type, bytes above 127 could print as negative numbers; 0xFF must give
  // 255.
  for (unsigned char byte : reply.Body()) {
    if (!first) text += ' ';
    first = false;
    text += std::to_string(byte);
  }
  text += "] " + std::to_string(reply.Code()) + " map[";
  first = true;
  for (const auto& [name, values] : reply.Header()) {
    if (!first) text += ' ';
    first = false;
    text += name + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ' ';
      text += values[i];
    }
    text += ']';
  }
  text += "]}";
  return text;
}

std::string FormatReply(const std::shared_ptr<IWebResponse>& reply) {
  // Null is dealt with here because the other overload needs a real object.
  return reply ? FormatReply(*reply) : std::string(text::kAbsent);
}

}  // namespace strell
