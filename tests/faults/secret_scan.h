#pragma once

#include <string>
#include <string_view>
#include <vector>

// The secrets of a test run that must never appear in what a program writes: passwords, API keys,
// tokens, cookies, device keys.
namespace faults {

// The secrets of `secrets` that stand somewhere in `text` (empty secrets are skipped).
inline std::vector<std::string> secretsIn(std::string_view text,
                                          const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const std::string& secret : secrets) {
    if (!secret.empty() && text.find(secret) != std::string_view::npos) found.push_back(secret);
  }
  return found;
}

}  // namespace faults
