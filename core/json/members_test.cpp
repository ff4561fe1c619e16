#include <gtest/gtest.h>

#include <string>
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
