#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/codec.h"
#include "wendal/orvan/envelope.h"

namespace orvan {

// Which envelope a platform call answers with.
enum class EnvelopeKind { OrvanResult, OrvanServiceResult };

// The step at which reading a reply failed.
enum class ReplyStep { None, Envelope, Result };

// Step two of reading a reply: decodes the envelope's "result" into `out`, which is reset first.
// A missing "result" (empty text) fails; null gives the zero record, or no value for an optional.
template <class T>
json::DecodeResult decodeResult(const json::RawJson& result, T& out) {
  out = T{};
  return json::decode(result.text, out);
}

// A reply read in both steps.
template <class T>
struct ReplyResult {
  T value{};  // zero after a failed envelope; after a failed result, the members that decoded
  ReplyStep failedAt = ReplyStep::None;
  json::DecodeResult decoded;  // the failed step's error; ok on success
  bool ok() const { return failedAt == ReplyStep::None; }
  const std::string& message() const { return decoded.message(); }
};

// Reads a platform reply body: the whole body as the envelope `kind` (an empty body, text that is
// not JSON, a value other than an object or null, or "rc", "rm" or "src" of the wrong kind fail),
// then its "result" as a T. Neither "rc" nor "src" is looked at.
template <class T>
ReplyResult<T> readResult(std::string_view body, EnvelopeKind kind) {
  ReplyResult<T> reply;
  json::RawJson result;
  if (kind == EnvelopeKind::OrvanServiceResult) {
    OrvanServiceResult envelope;
    reply.decoded = json::decode(body, envelope);
    result = std::move(envelope.Result);
  } else {
    OrvanResult envelope;
    reply.decoded = json::decode(body, envelope);
    result = std::move(envelope.Result);
  }
  if (!reply.decoded.ok()) {
    reply.failedAt = ReplyStep::Envelope;
    return reply;
  }
  reply.decoded = decodeResult(result, reply.value);
  if (!reply.decoded.ok()) reply.failedAt = ReplyStep::Result;
  return reply;
}

}  // namespace orvan
