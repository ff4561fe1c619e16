#include "core/server/http_types.h"

#include <algorithm>

namespace server {

namespace {

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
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
