#pragma once

// Internal to the server: reads one request off the wire straight into a server::Request.

#include <cstddef>
#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/optional.hpp>

#include "core/server/http_types.h"

namespace server::detail {

// Beast's own message type keeps each field's name and value in at most 64 KiB; this parser keeps
// them in our Headers, so the only limit on a field is the limit of the head as a whole. Beast
// applies its header limit to the request line and to the fields separately; this parser counts
// them together.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // A declared Content-Length reserves at most this much up front: the length is the client's
  // word, and reserving what it claims would let one small request ask for any amount of memory.
  // Larger bodies grow as they arrive.
  static constexpr std::uint64_t kReserveLimit = 1024 * 1024;

  // `bodyLimit` 0: bodies of any length.
  RequestParser(Request& request, std::size_t headLimit, std::uint64_t bodyLimit);

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override { ec = {}; }

  // Adds `bytes` to the head read so far; false, with the header-limit error, past the limit.
  bool countHead(std::size_t bytes, error_code& ec);

  Request& request_;
  std::size_t headLimit_;
  std::size_t headBytes_ = 0;
};

}  // namespace server::detail
