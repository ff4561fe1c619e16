#include "strell/message_service_config.h"

#include <gtest/gtest.h>

namespace strell {
namespace {

TEST(MessageServiceConfig, BuildUrlReplacesTheFirstMarkerOfEach) {
  struct Case {
    std::string url;
    std::string username;
    std::string password;
    std::string built;
  };
  const std::vector<Case> cases = {
      {"amqp://${username}:${password}@mq:5672/", "guest", "s3cret",
       "amqp://guest:s3cret@mq:5672/"},
      {"x://${username}/${username}", "a", "b", "x://a/${username}"},
      {"amqp://mq:5672/", "a", "b", "amqp://mq:5672/"},
      {"x://${password}", "a", "p@ss/word", "x://p@ss/word"},  // nothing is escaped
      // The password marker is looked for after the user name went in.
      {"x://${username}:${password}", "${password}", "p", "x://p:${password}"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    MessageServiceConfig config{c.url, c.username, c.password, 0};
    EXPECT_EQ(config.BuildURL(), c.built) << c.url;
  }
}

}  // namespace
}  // namespace strell
