#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/test_records.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

TEST(JsonObjectMembers, VisitsEachMemberWithItsUnescapedKeyAndExactValue) {
  const struct {
    const char* text;
    bool object;
    Members members;
  } cases[] = {
      {R"({"a":1,"b":"x","c":{"d":[1,2]}})",
       true,
       {{"a", "1"}, {"b", R"("x")"}, {"c", R"({"d":[1,2]})"}}},
      {R"( { "a" : [ 1 ] , "a" : null } )", true, {{"a", "[ 1 ]"}, {"a", "null"}}},
      {R"({"\u0041\n":true})", true, {{"A\n", "true"}}},
      {"{}", true, {}},
      {"null", false, {}},
      {"[1,2]", false, {}},
      {R"("text")", false, {}},
      {R"({"a":1,})", false, {}},  // not JSON: no member is visited
      {R"({"a":1} x)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Members seen;
    const bool object =
        json::forEachObjectMember(c.text, [&](std::string_view key, std::string_view value) {
          seen.emplace_back(std::string(key), std::string(value));
        });
    EXPECT_EQ(object, c.object);
    EXPECT_EQ(seen, c.members);
  }
}

// The member hook of decodeFields hears of the same members forEachObjectMember visits, with
// whether each value is a string, while the record is read as without it.
TEST(JsonObjectMembers, DecodeFieldsTellsEachMemberBeforeReadingIt) {
  using Seen = std::vector<std::pair<std::string, bool>>;
  const struct {
    const char* text;
    Seen seen;
  } cases[] = {
      {R"({"id":"k1","longitude":18.5,"x":{"id":"inner"},"latitude":"n"})",
       {{"id", true}, {"longitude", false}, {"x", false}, {"latitude", true}}},
      {R"( { "\u0069d" : "k2" , "id" : null } )", {{"id", true}, {"id", false}}},
      {R"({"a\"b\\":"\"","userId":"u\\"})", {{"a\"b\\", true}, {"userId", true}}},
      {"{}", {}},
      {"null", {}},
      {R"(["id"])", {}},
      {R"({"id":"k1",})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Seen seen;
    codectest::Key observed;
    const json::DecodeResult withHook =
        json::decodeFields(c.text, observed, [&](std::string_view key, bool valueIsString) {
          seen.emplace_back(std::string(key), valueIsString);
        });
    codectest::Key plain;
    const json::DecodeResult without = json::decodeFields(c.text, plain);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(withHook.message(), without.message());
    EXPECT_EQ(json::printV(observed), json::printV(plain));
  }
}

// Strings holding escaped quotes and runs of backslashes are skipped and kept exactly.
TEST(JsonRawValues, KeepStringsWithEscapesExactly) {
  for (const char* value : {R"("")", R"("\"")", R"("\\")", R"("a\\\"b")", R"("\\\\")",
                            R"("x\"y\"z")", R"("\u0022\\")", R"("\/\\\"\\")"}) {
    SCOPED_TRACE(value);
    codectest::Envelope envelope;
    const std::string text = std::string(R"({"result":)") + value + R"(,"rc":7})";
    ASSERT_TRUE(json::decode(text, envelope).ok());
    EXPECT_EQ(envelope.Result.text, value);
    EXPECT_EQ(envelope.Code, 7);
  }
}

// A record's own decoder reads the value it is handed as it would read the same text on its own;
// the syntax of the whole text is still checked first.
TEST(JsonObjectMembers, OwnDecodersInsideListsReadAsOnTheirOwn) {
  const std::string one = R"({"lockId":"L1","longitude":"east"})";
  const std::string two = R"({"lockId":"L2","longitude":18.5})";
  std::vector<codectest::TolerantLock> locks;
  ASSERT_TRUE(json::decode("[" + one + "," + two + "]", locks).ok());
  ASSERT_EQ(locks.size(), 2u);
  for (std::size_t i = 0; i < locks.size(); ++i) {
    codectest::TolerantLock alone;
    ASSERT_TRUE(alone.decodeJson(i == 0 ? one : two).ok());
    EXPECT_EQ(locks[i].LockID, alone.LockID);
    EXPECT_EQ(locks[i].Longitude, alone.Longitude);
  }
  EXPECT_EQ(locks[0].Longitude, std::nullopt);
  EXPECT_EQ(locks[1].Longitude, 18.5f);

  std::vector<codectest::TolerantLock> broken;
  const json::DecodeResult result = json::decode("[" + one + "," + two + ",]", broken);
  EXPECT_TRUE(result.isSyntaxError());
}

// A record whose own decoder takes the value as a ValueText, reading it by its table and member by
// member with no second syntax check.
struct CheckedLock {
  std::string LockID;
  std::optional<float> Longitude;
  std::vector<std::string> keys;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("lockId", &CheckedLock::LockID),
                      json::member("longitude", &CheckedLock::Longitude)};
  }
  json::DecodeResult decodeJson(json::ValueText text) {
    keys.clear();
    (void)json::forEachObjectMember(
        text, [&](std::string_view key, std::string_view) { keys.emplace_back(key); });
    return json::decodeFields(text, *this);
  }
};

// It reads what the same text reads on its own, errors and their offsets included.
TEST(JsonObjectMembers, OwnDecodersOfCheckedTextReadAsOnTheirOwn) {
  const std::string texts[] = {
      R"({"lockId":"L1","longitude":18.5})",
      R"({ "longitude" : "east" , "lockId" : "L2" })",
      R"({"lockId":"L3","lockId":"L4","x":[1,{"y":null}]})",
      "null",
      "7",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    CheckedLock alone;
    const json::DecodeResult aloneRead = json::decodeFields(text, alone);
    std::vector<std::string> aloneKeys;
    (void)json::forEachObjectMember(
        text, [&](std::string_view key, std::string_view) { aloneKeys.emplace_back(key); });

    std::vector<CheckedLock> listed;
    const json::DecodeResult listRead = json::decode("[" + text + "]", listed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].LockID, alone.LockID);
    EXPECT_EQ(listed[0].Longitude, alone.Longitude);
    EXPECT_EQ(listed[0].keys, aloneKeys);
    EXPECT_EQ(listRead.message(), aloneRead.message());
    if (aloneRead.error) {
      EXPECT_EQ(listRead.error->offset, aloneRead.error->offset + 1);
    }
  }
  std::vector<CheckedLock> broken;
  EXPECT_TRUE(json::decode(R"([{"lockId":"L1"},{"lockId":"L2",}])", broken).isSyntaxError());
  EXPECT_TRUE(broken.empty());
}

// A raw value read in a second step decodes as the same text on its own would, also after its
// bytes were changed in place: a broken one is still refused.
TEST(JsonRawValues, SecondStepReadsLikeAFreshText) {
  std::string list = "[";
  for (int i = 0; i < 40; ++i)
    list += (i ? "," : "") + std::string(R"({"id":"k)") + std::to_string(i) + "\"}";
  list += "]";
  codectest::Envelope envelope;
  ASSERT_TRUE(json::decode(R"({"rc":200,"result":)" + list + "}", envelope).ok());
  ASSERT_EQ(envelope.Result.text, list);

  std::vector<codectest::Key> keys;
  ASSERT_TRUE(json::decode(envelope.Result.text, keys).ok());
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys[39].ID, "k39");

  envelope.Result.text[envelope.Result.text.size() - 1] = ',';  // same place, same length
  std::vector<codectest::Key> broken;
  EXPECT_TRUE(json::decode(envelope.Result.text, broken).isSyntaxError());
}

}  // namespace
