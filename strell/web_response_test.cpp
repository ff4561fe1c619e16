/*
 * Pins down the text replies turn into. A plain response prints as a braced triple of body bytes,
 * status and header map, while an error prints its Error() text, whether passed directly, through
 * a shared pointer or to fmt.
 */
#include "strell/web_response.h"

#include <gtest/gtest.h>

namespace strell {
namespace {

HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> lines) {
  HeaderMap map;
  for (const auto& [name, value] : lines) map.add(name, value);
  return map;
}

TEST(FormatReply, PrintsAsMessagesShowReplies) {
  const WebResponse web("hi", 200,
                        headers({{"Content-Type", "text/plain"}, {"X-A", "1"}, {"X-A", "2"}}));
  // The body prints as decimal byte values, so "hi" gives 104 105, and the two X-A lines gather
  // under one name.
  EXPECT_EQ(FormatReply(web), "{[104 105] 200 map[Content-Type:[text/plain] X-A:[1 2]]}");
  EXPECT_EQ(FormatReply(WebResponse("", 404, HeaderMap())), "{[] 404 map[]}");
  // 0xff must print as 255, not -1, even where char is signed.
  EXPECT_EQ(FormatReply(WebResponse("\xff", 401, HeaderMap())), "{[255] 401 map[]}");

  const ServiceError error(500, "{\"rc\":1}", headers({{"X-A", "1"}}));
  EXPECT_EQ(error.Error(), "Exception (500) Body: {\"rc\":1}");
  EXPECT_EQ(FormatReply(error), "Exception (500) Body: {\"rc\":1}");
  EXPECT_EQ(ServiceError(514, "", HeaderMap()).Error(), "Exception (514) Body: ");

  std::shared_ptr<IWebResponse> none;
  EXPECT_EQ(FormatReply(none), "<nil>");
  std::shared_ptr<IWebResponse> shared = std::make_shared<ServiceError>(513, "", HeaderMap());
  EXPECT_EQ(FormatReply(shared), "Exception (513) Body: ");
  EXPECT_EQ(fmt::format("[{}]", *shared), "[Exception (513) Body: ]");
  EXPECT_EQ(fmt::format("{}", web), FormatReply(web));
}

}  // namespace
}  // namespace strell
