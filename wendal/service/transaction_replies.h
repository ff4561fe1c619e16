#pragma once

// The platform's replies to the transaction queries as the transaction service reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "wendal/orvan/schedule.h"

namespace service {

// The one member of the envelope a dynamic transaction query needs: "result", read in place as
// an optional schedule (absent or null: none) while the body is read, so that the schedule's text
// is neither copied nor checked a second time.
struct DynamicReply {
  std::optional<orvan::Schedule> Result;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("result", &DynamicReply::Result)};
  }
};

// A page reply is large: its body passes the syntax check once and every part of it is read in
// place, with no copy of the page's text and no second check of it. The records below take the
// members of orvan::OrvanResult and orvan::Pagination in the same order, so that keys match them
// exactly as they match those records.

// "result" of the envelope read like orvan::Pagination, its list straight into schedules.
struct PageResult {
  std::vector<orvan::Schedule> List;
  std::int64_t Count = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("list", &PageResult::List),
        json::member("count", &PageResult::Count),
        json::member("limit", &PageResult::Limit),
        json::member("offset", &PageResult::Offset),
    };
  }
};

// Whether `key` fills the page's list: the only member whose key folds to "list", by the codec's
// own rule.
inline bool isListKey(std::string_view key) {
  return json::detail::equalFoldAscii(key, "list");
}

// "result", read when the member is met (of a key given twice the later value counts): the page's
// schedules and the outcome of reading its list on its own, as the list's text alone reads.
struct PageResultValue {
  bool present = false;  // false when the envelope has no "result"
  bool isNull = false;
  std::vector<orvan::Schedule> schedules;
  json::DecodeResult listDecoded;

  json::DecodeResult decodeJson(json::ValueText valueText) {
    present = true;
    isNull = valueText.text() == "null";
    schedules = {};
    listDecoded = {};
    PageResult page;
    std::size_t lists = 0;
    const json::DecodeResult read = json::decodeFields(
        valueText, page, [&](std::string_view key, bool) { lists += isListKey(key) ? 1 : 0; });
    if (read.ok()) {
      // Every list given was an array or null, the later replacing the earlier: the page's list
      // is exactly what the last one reads as on its own.
      schedules = std::move(page.List);
      // No list reads as the empty text, which is no JSON.
      if (lists == 0) listDecoded = json::decode(std::string_view{}, schedules);
      return {};
    }
    // Some member did not read (rare): the last list's own text decides.
    std::string_view listText;
    (void)json::forEachObjectMember(valueText, [&](std::string_view key, std::string_view value) {
      if (isListKey(key)) listText = value;
    });
    listDecoded = json::decode(listText, schedules);
    return {};
  }
};

struct PageEnvelope {
  std::int64_t Code = 0;       // "rc"
  std::string Message;         // "rm"
  std::string SomeResultCode;  // "src"
  PageResultValue Result;      // "result"

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("rc", &PageEnvelope::Code),
        json::member("rm", &PageEnvelope::Message),
        json::member("src", &PageEnvelope::SomeResultCode),
        json::member("result", &PageEnvelope::Result),
    };
  }
};

}  // namespace service
