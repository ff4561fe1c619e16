#pragma once

// Internal to the server: the head of an answer as it goes on the wire.

#include <string>
#include <string_view>

#include "core/server/http_types.h"

namespace server::detail {

// Longest field name or value an answer may carry: an answer with a longer one is not written
// (std::length_error) and its connection ends.
inline constexpr std::size_t kMaxFieldText = 65533;

// Appends the status line, the fields and the empty line that ends the head of `response`:
//  - the reason is the standard one of the status, "<unknown-status>" for a status without one;
//  - the handler's fields in order, each value without its surrounding blanks, fields of one name
//    together where the first of them stood; fields that frame the message (Content-Length,
//    Transfer-Encoding, Connection) and fields with a line break or NUL are left out;
//  - then Connection ("close" for HTTP/1.1 when the connection ends, "keep-alive" for HTTP/1.0
//    when it stays) and Content-Length (none for 1xx, 204 and 304). A HEAD answer names the
//    length the body would have had, and puts it before Connection; an answer with its body
//    puts it after.
// Throws std::length_error for a field name or value longer than kMaxFieldText.
void appendResponseHead(std::string& out, const Response& response, unsigned version,
                        bool keepAlive, bool head);

// Header fields the server writes itself from the body and the connection state.
bool isFramingField(std::string_view name);
// A line break in a field would let one field become several; such fields are dropped.
bool hasLineBreakOrNul(std::string_view text);

// Whether an answer with `status` has no body.
bool statusForbidsBody(int status);

}  // namespace server::detail
