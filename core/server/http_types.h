#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace server {

// Header fields in the order they were received or added; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field named `name`, or nullptr when there is none.
  const std::string* find(std::string_view name) const;
  // The value of the first field named `name`, or the empty text.
  std::string_view get(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Every value of the fields named `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  // Appends a field, keeping any earlier ones of the same name.
  void add(std::string name, std::string value);
  // The same, the field's texts copied straight into their place.
  void emplace(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                         std::forward_as_tuple(value));
  }
  // Replaces every field named `name` by one field with `value`.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // Forgets every field, keeping the room they took for the fields to come.
  void clear() { fields_.clear(); }
  void reserve(std::size_t count) { fields_.reserve(count); }
  std::size_t capacity() const { return fields_.capacity(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

namespace detail {
bool equalsIgnoreCaseSameSize(const char* a, const char* b, std::size_t size);
}

// ASCII comparison without regard to case, as header names and tokens compare. (Inline: most
// names compared differ in length.)
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::equalsIgnoreCaseSameSize(a.data(), b.data(), a.size());
}

// One request as it came off the connection.
struct Request {
  std::string method;  // as received, such as "GET"
  std::string target;  // path and query as received, such as "/a/b?pretty"
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  // The Content-Length the client declared; empty when it sent none (or sent the body chunked).
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;

  // The path part of the target (without query), the authority removed from an absolute target.
  std::string_view path() const;
  // The text after the first "?", without the fragment; empty when there is none.
  std::string_view rawQuery() const;

  // Makes this the empty request that the next one of a connection is read into. The memory of
  // its texts and fields stays for that one, unless it grew beyond what a usual request needs.
  // (Sets every member above.)
  void reset();
};

// The answer a handler gives; the server adds Content-Length and Connection itself.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Ends the connection after this answer even when the client asked for keep-alive.
  bool close = false;
};

// Where a request came from.
struct ConnectionInfo {
  std::string remoteIp;  // an IPv4-mapped IPv6 peer is shown as its IPv4 address
  std::uint16_t remotePort = 0;
  std::string localIp;
  std::uint16_t localPort = 0;
};

}  // namespace server
