#pragma once

#include <memory>
#include <string>

namespace service {

// An error value of the platform services: the reason a call failed, as a text. Kinds that
// callers must tell apart derive from it; test them with dynamic_cast or the helpers beside them.
class Error {
 public:
  explicit Error(std::string message) : message(std::move(message)) {}
  virtual ~Error() = default;
  const std::string& Message() const { return message; }

 private:
  std::string message;
};

// Null on success.
using ErrorPtr = std::shared_ptr<const Error>;

inline ErrorPtr NewError(std::string message) {
  return std::make_shared<const Error>(std::move(message));
}

// The message of `error`, or the empty text when there is none.
inline const std::string& ErrorText(const ErrorPtr& error) {
  static const std::string kNone;
  return error ? error->Message() : kNone;
}

}  // namespace service
