#pragma once

#include <optional>
#include <string>

namespace text {

// Appends the whole file at `path` to `content`. Returns the error's text when it cannot:
// "open <path>: <reason>" or "read <path>: <reason>" (a directory opens, then fails to read).
std::optional<std::string> readWholeFile(const std::string& path, std::string& content);

}  // namespace text
