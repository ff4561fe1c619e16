/*
 * Lays out JSON text through the shared codec, indenting with tabs.
 */
#include "gateway/pretty.h"

#include "core/json/codec.h"

namespace gateway {

std::string jsonPrettyPrint(std::string_view text) {
  return json::indent(text, "\t");
}

}  // namespace gateway
