#include "core/http/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(CheckUrl, AcceptsWellFormedUrls) {
  for (const char* url : {"http://127.0.0.1:8080/orvanservice/x?a=b&c=%20", "https://platform/",
                          "http://[::1]:80/a/../b", "foo://any/scheme"}) {
    EXPECT_EQ(checkUrl(url), std::nullopt) << url;
  }
}

TEST(CheckUrl, NamesTheFaultOfMalformedUrls) {
  for (const std::string& url :
       {std::string("http://[::1/x"), std::string("http://host:99999/"),
        std::string("http://exa mple/"), std::string(""), std::string("::not a url"),
        std::string("http://host/a\r\nb"), std::string("http://host/\0x", 14)}) {
    const auto fault = checkUrl(url);
    ASSERT_TRUE(fault.has_value()) << url;
    EXPECT_FALSE(fault->empty());
  }
}

// The check of one base's URLs judges every URL as checkUrl does, also for URLs that only look like
// the base and a path.
TEST(BaseUrlCheck, JudgesLikeCheckUrl) {
  const std::string bases[] = {"http://127.0.0.1:8080",
                               "https://platform/api",
                               "http://[::1",
                               "http://host:99999",
                               "http://exa mple",
                               "file://",
                               "http://h?q=1",
                               "http://h#f",
                               "http:",
                               ""};
  const std::string paths[] = {"/orvanservice/x?a=b&c=%20",
                               "/",
                               "",
                               "x",
                               ":80/x",
                               "/a b",
                               "/a\r\nb",
                               "/~!$&'()*+,;=:@[]{}|\\^`\"<>",
                               "/\x7F",
                               "/\xC3\xA9",
                               std::string("/\0x", 3)};
  for (const std::string& base : bases) {
    const BaseUrlCheck check(base);
    for (const std::string& path : paths) {
      const std::string url = base + path;
      SCOPED_TRACE(url);
      EXPECT_EQ(check(url), checkUrl(url));
    }
    // This URL does not extend most of the bases, but "http:" and "" are prefixes of it as well.
    EXPECT_EQ(check("http://other/x"), checkUrl("http://other/x"));
  }
}

TEST(WithoutQuery, DropsEverythingFromTheFirstQuestionMark) {
  EXPECT_EQ(withoutQuery("http://h/p?token=secret?x"), "http://h/p");
  EXPECT_EQ(withoutQuery("http://h/p"), "http://h/p");
  EXPECT_EQ(withoutQuery(""), "");
}

TEST(WithoutUserInfo, DropsEverythingBeforeTheLastAtOfTheAuthority) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"https://user@platform/orvanservice/?q=1", "https://platform/orvanservice/?q=1"},
      {"http://:secret@h", "http://h"},
      {"http://us@er:p@ss@h:1", "http://h:1"},  // an unescaped @ in the credentials
      {"http://user:pw@[::1]:80/", "http://[::1]:80/"},
      {"HTTP:///user:pw@h/", "HTTP:///h/"},  // any number of slashes
      {"user:secret@h/x", "h/x"},            // without a scheme
      {"http:user:secret@h/x", "h/x"},
      {"http://h/users/a@b?mail=a@b#c@d", "http://h/users/a@b?mail=a@b#c@d"},
      {"http://h?x=a@b", "http://h?x=a@b"},
      {"http://h#a@b", "http://h#a@b"},
      {"http://user:secret@", "http://"},
      {"http://h/x", "http://h/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutUserInfo(c.url), c.shown) << c.url;
  }
}

TEST(HostAndPort, IsTheAuthorityWithoutItsUserInfo) {
  const struct {
    const char* url;
    const char* hostAndPort;
  } cases[] = {
      {"http://user:secret@127.0.0.1:8080/x", "127.0.0.1:8080"},
      {"http://u:p@[2001:db8::1]/x", "[2001:db8::1]"},
      {"http:///[::1]:80?q=a@b", "[::1]:80"},
      {"h:1#f", "h:1"},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostAndPort(c.url), c.hostAndPort) << c.url;
  }
}

TEST(IsLoopbackHost, KnowsThisMachinesNames) {
  for (const char* host :
       {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "a.localhost"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "example.com", "localhost.example", "::2", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(UrlOrigin, LowerCasesSchemeAndHost) {
  const auto origin = urlOrigin("HTTP://Platform.Example:80/x");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->scheme, "http");
  EXPECT_EQ(origin->host, "platform.example");
  EXPECT_EQ(urlOrigin("http://[::1]:5/")->host, "::1");
}

}  // namespace
}  // namespace http
