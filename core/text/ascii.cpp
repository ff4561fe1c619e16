/*
 * Changes letter case by ASCII range, independent of the locale, so the bytes of UTF-8 text pass
 * through unchanged.
 */
#include "core/text/ascii.h"

namespace text {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace

std::string asciiLower(std::string_view value) {
  std::string lowered(value);
  for (char& c : lowered) c = lower(c);
  return lowered;
}

std::string methodWord(std::string_view method) {
  std::string word(method);
  // Starting at 1 also leaves an empty word alone.
  for (std::size_t i = 1; i < word.size(); ++i) word[i] = lower(word[i]);
  return word;
}

}  // namespace text
