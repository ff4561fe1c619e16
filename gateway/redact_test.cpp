#include "gateway/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway {
namespace {

TEST(MaskKeyMembersTest, HidesTheValuesOfKeyMembersAndKeepsEverythingElse) {
  struct Case {
    std::string body;
    std::string masked;
  };
  // The mask is a quoted string whatever it replaces, so the number 1 and whole objects or lists
  // become "xxxxx" too. The "}" held in a nested string must not end the value early. An escaped
  // name is matched once decoded but written back as it came. A value cut off midway is masked to
  // the end of the text, while a colon with nothing after it gains no mask.
  const std::vector<Case> cases = {
      {R"({"appkey":"K1","euid":"E1"})", R"({"appkey":"xxxxx","euid":"E1"})"},
      {R"({"AppKey":"K","APP_KEY":"K","applicationKey":"K","PAC":"P","Pac":1})",
       R"({"AppKey":"xxxxx","APP_KEY":"xxxxx","applicationKey":"xxxxx","PAC":"xxxxx","Pac":"xxxxx"})"},
      {"{\n\t\"pac\" :  \"P\" ,\n\t\"x\": 1\n}", "{\n\t\"pac\" :  \"xxxxx\" ,\n\t\"x\": 1\n}"},
      {R"({"result":[{"pac":"P1"},{"pac":"P2","d":{"app_key":"K"}}]})",
       R"({"result":[{"pac":"xxxxx"},{"pac":"xxxxx","d":{"app_key":"xxxxx"}}]})"},
      {R"({"pac":{"a":"b","c":["}"]},"n":2})", R"({"pac":"xxxxx","n":2})"},
      {R"({"pac":["P1","P2"]})", R"({"pac":"xxxxx"})"},
      {R"({"pac":"with \"quote\" and \\","n":1})", R"({"pac":"xxxxx","n":1})"},
      {R"({"\u0070ac":"P"})", R"({"\u0070ac":"xxxxx"})"},
      {R"({"pacx":"P","apac":"P","appkeys":"K","app key":"K"})",
       R"({"pacx":"P","apac":"P","appkeys":"K","app key":"K"})"},
      {R"({"note":"\"pac\": P","list":["pac","appkey"]})",
       R"({"note":"\"pac\": P","list":["pac","appkey"]})"},
      {R"({"appkey":"K","pac":"PA)", R"({"appkey":"xxxxx","pac":"xxxxx")"},
      {R"({"pac":)", R"({"pac":)"},
      {"plain text, no JSON", "plain text, no JSON"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maskKeyMembers(c.body), c.masked) << c.body;
}

}  // namespace
}  // namespace gateway
