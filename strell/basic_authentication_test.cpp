/*
 * Pins down the header the basic login provider puts on a request and how its login state changes.
 * A helper logs a new provider in and returns the header value for the table of cases, while the
 * second test takes one provider through login, invalidation and a new login.
 */
#include "strell/basic_authentication.h"

#include <gtest/gtest.h>

namespace strell {
namespace {

std::string headerAfterLogin(const std::string& username, const std::string& password) {
  BasicAuthentication provider;
  EXPECT_TRUE(provider.Login(username, password));
  http::Request request;
  provider.UpdateRequest(request);
  // A login adds exactly one header to a request that had none.
  EXPECT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers.at(0).first, "Authorization");
  return request.headers.at(0).second;
}

TEST(BasicAuthentication, ComposesTheHeaderFromNameColonPassword) {
  struct Case {
    std::string username;
    std::string password;
    std::string header;
  };
  // The name, a colon and the password are joined and then Base64-encoded: the colon alone is one
  // byte, 0x3A, and becomes "Og==".
  const std::vector<Case> cases = {
      {"user", "pass", "Basic dXNlcjpwYXNz"},
      {"", "", "Basic Og=="},  // the colon alone
      {"", "pw", "Basic OnB3"},
      {"u", "", "Basic dTo="},
      {"a:b", "c", "Basic YTpiOmM="},       // a colon in the name goes out unchanged
      {"\xC3\xBC", "p", "Basic w7w6cA=="},  // UTF-8 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headerAfterLogin(c.username, c.password), c.header)
        << c.username << ":" << c.password;
  }
}

TEST(BasicAuthentication, MovesBetweenNoLoginAndLoginHeld) {
  BasicAuthentication provider;
  EXPECT_FALSE(provider.Authenticated());
  http::Request before;
  provider.UpdateRequest(before);
  ASSERT_EQ(before.headers.size(), 1u);
  // Without a login the header is still added, with an empty value.
  EXPECT_EQ(before.headers[0], (std::pair<std::string, std::string>{"Authorization", ""}));

  provider.Login("user", "pass");
  EXPECT_TRUE(provider.Authenticated());
  // Unauthorized drops the login, and the same provider accepts a new one afterwards.
  provider.Unauthorized();
  EXPECT_FALSE(provider.Authenticated());
  provider.Login("user", "pass");
  EXPECT_TRUE(provider.Authenticated());
  http::Request after;
  provider.UpdateRequest(after);
  EXPECT_EQ(after.headers.at(0).second, "Basic dXNlcjpwYXNz");
}

}  // namespace
}  // namespace strell
