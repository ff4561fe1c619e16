#include "core/server/http_types.h"

#include <algorithm>
#include <cstdint>

#include "core/text/byte_lanes.h"

namespace server {

namespace {

// Folds A to Z only, independent of the locale; any other byte must match exactly.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The eight bytes of `word` with ASCII capitals made small, all other bytes as they are.
std::uint64_t lowerAscii8(std::uint64_t word) {
  using text::lanes::kHighBits;
  using text::lanes::kOnes;
  const std::uint64_t low = word & ~kHighBits;  // no byte carries into the next below
  const std::uint64_t atLeastA = low + kOnes * (0x80 - 'A');
  const std::uint64_t aboveZ = low + kOnes * (0x7F - 'Z');
  const std::uint64_t capitals = atLeastA & ~aboveZ & ~word & kHighBits;
  return word | (capitals >> 2);
}

}  // namespace

bool detail::equalsIgnoreCaseSameSize(const char* a, const char* b, std::size_t size) {
  if (size >= 8) {
    // Eight bytes at a time, the last eight overlapping those before where needed.
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (lowerAscii8(text::lanes::load(a + i)) != lowerAscii8(text::lanes::load(b + i)))
        return false;
    }
    return lowerAscii8(text::lanes::load(a + size - 8)) ==
           lowerAscii8(text::lanes::load(b + size - 8));
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i] && lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (equalsIgnoreCase(fieldName, name)) return &value;
  }
  return nullptr;
}

std::string_view Headers::get(std::string_view name) const {
  const std::string* value = find(name);
  // A missing field and one with an empty value look the same here; find tells them apart.
  return value ? std::string_view(*value) : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> result;
  for (const auto& [fieldName, value] : fields_) {
    if (equalsIgnoreCase(fieldName, name)) result.emplace_back(value);
  }
  return result;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Must run before name is moved from, because remove reads it. The new field goes to the end,
  // not into the old one's place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return equalsIgnoreCase(field.first, name); });
}

std::string_view Request::path() const {
  std::string_view path = target;
  // An absolute target ("http://host/p?q") names the path after its authority.
  if (!path.empty() && path.front() != '/') {
    const auto scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  // Two searches for one character each are cheaper than one for either of two.
  path = path.substr(0, path.find('?'));
  return path.substr(0, path.find('#'));
}

std::string_view Request::rawQuery() const {
  std::string_view query = target;
  const auto start = query.find('?');
  if (start == std::string_view::npos) return {};
  query.remove_prefix(start + 1);
  const auto fragment = query.find('#');
  return fragment == std::string_view::npos ? query : query.substr(0, fragment);
}

void Request::reset() {
  // Beyond these, the memory goes back: an idle connection should hold little.
  constexpr std::size_t kKeptText = 16 * 1024;
  constexpr std::size_t kKeptFields = 64;
  const auto empty = [](std::string& text) {
    if (text.capacity() > kKeptText) {
      std::string().swap(text);
    } else {
      text.clear();
    }
  };
  empty(method);
  empty(target);
  version = 11;
  if (headers.capacity() > kKeptFields) {
    headers = Headers();
  } else {
    headers.clear();
  }
  empty(body);
  contentLength.reset();
  chunked = false;
  keepAlive = true;
}

}  // namespace server
