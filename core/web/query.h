#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The parameters of a query string: each name with its values in the order given.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "a=1&b=x+y&flag": pairs split at "&", names and values percent-decoded with "+" as a
// blank, a name without "=" has the empty value. Empty pairs and pairs with a malformed escape are
// skipped.
QueryValues parseQuery(std::string_view query);

// Decodes %XX escapes and "+" (a blank); nullopt on a malformed escape.
std::optional<std::string> unescapeQueryText(std::string_view text);

}  // namespace web
