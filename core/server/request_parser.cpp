#include "core/server/request_parser.h"

#include <algorithm>
#include <limits>
#include <string>

#include <boost/beast/http/error.hpp>

namespace server::detail {

namespace http = boost::beast::http;

RequestParser::RequestParser(Request& request, std::size_t headLimit, std::uint64_t bodyLimit)
    : request_(request), headLimit_(headLimit) {
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(headLimit, std::numeric_limits<std::uint32_t>::max())));
  // Beast refuses a declared length above the limit before any of the body is read, and chunks
  // as soon as they pass it. boost::none would refuse every body in this Boost version; the
  // maximum lifts the limit.
  body_limit(bodyLimit == 0 ? std::numeric_limits<std::uint64_t>::max() : bodyLimit);
}

bool RequestParser::countHead(std::size_t bytes, error_code& ec) {
  headBytes_ += bytes;
  if (headBytes_ > headLimit_) {
    ec = http::error::header_limit;
    return false;
  }
  ec = {};
  return true;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  // "METHOD TARGET HTTP/1.1\r\n"
  if (!countHead(method.size() + target.size() + 12, ec)) return;
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.version = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // a request parser never reads a status line
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value,
                                  error_code& ec) {
  // "Name: value\r\n"
  if (!countHead(name.size() + value.size() + 4, ec)) return;
  request_.headers.emplace(std::string_view(name.data(), name.size()),
                           std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  countHead(2, ec);  // the empty line that ends the head
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  if (length) {
    if (*length > request_.body.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    request_.body.reserve(static_cast<std::size_t>(std::min(*length, kReserveLimit)));
  }
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (body.size() > request_.body.max_size() - request_.body.size()) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  request_.body.append(body.data(), body.size());
  ec = {};
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace server::detail
