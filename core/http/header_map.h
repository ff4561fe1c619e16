#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header names are compared without regard to case, as HTTP defines them.
bool headerNameEquals(std::string_view a, std::string_view b);

// The header lines of one HTTP message: each name with its list of values, names in the order they
// first arrived and values in the order of their lines. Names match without regard to case; an
// entry keeps the spelling of the name's first line.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // Adds one value under `name`, after the values it already has.
  void add(std::string_view name, std::string_view value);

  // The values under `name`, or nullptr when there are none.
  const std::vector<std::string>* find(std::string_view name) const;
  // The first value under `name`, or the empty text when there is none.
  std::string first(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Appends `value` to the last value added; for a folded (continued) header line.
  void continueLast(std::string_view value);
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
  std::size_t lastEntry_ = 0;
};

}  // namespace http
