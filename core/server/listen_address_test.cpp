/*
 * Runs tables of inputs through the listen address parser and formatter and through the request
 * target splitter, then checks header lookup and the name comparison beneath it. The address and
 * target tests build a fresh value per row, so no row depends on another. The header lookup test
 * instead changes one object step by step, so its order matters.
 */
#include "core/server/listen_address.h"

#include <gtest/gtest.h>

#include "core/server/http_types.h"

namespace server {
namespace {

TEST(ListenAddressTest, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"", "", 0},
      {":8080", "", 8080},
      {":", "", 0},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"[::1]:8080", "::1", 8080},
      {"[::]:80", "::", 80},
      {"localhost:9000", "localhost", 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parseListenAddress(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(ListenAddressTest, RefusesMalformedAddresses) {
  struct Case {
    const char* text;
    // Compared whole, so any rewording of an error breaks its row; the input appears twice in each
    // message.
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {":99999", "listen tcp :99999: address :99999: invalid port"},
      {":http", "listen tcp :http: address :http: unknown port"},
      {":-1", "listen tcp :-1: address :-1: unknown port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1", "listen tcp [::1: address [::1: missing ']' in address"},
      {"[::1]", "listen tcp [::1]: address [::1]: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseListenAddress(c.text);
      // Reached only when nothing was thrown; it records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const ListenError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ListenAddressTest, FormatsHostAndPort) {
  EXPECT_EQ(formatHostPort("127.0.0.1", 80), "127.0.0.1:80");
  // The host goes in without brackets; they are added so that its own colons stay apart from the
  // one before the port.
  EXPECT_EQ(formatHostPort("::", 8080), "[::]:8080");
  EXPECT_EQ(formatHostPort("::1", 1), "[::1]:1");
}

TEST(RequestTest, SplitsTargetIntoPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/", "/", ""},
      {"/a/b", "/a/b", ""},
      {"/a/b?pretty", "/a/b", "pretty"},
      {"/a?x=1&y=2#frag", "/a", "x=1&y=2"},
      {"/a#frag", "/a", ""},
      {"http://host:80/p/q?z", "/p/q", "z"},
      {"http://host", "/", ""},
      {"*", "*", ""},
      {"", "", ""},
      {"?q", "", "q"},
      {"/a#f?x", "/a", "x"},
      {"/a?x#f?y", "/a", "x"},
      {"http://h/p#f", "/p", ""},
      {"http://h?q", "/", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request request;
    request.target = c.target;
    EXPECT_EQ(request.path(), c.path);
    EXPECT_EQ(request.rawQuery(), c.query);
  }
}

TEST(HeadersTest, LooksUpWithoutRegardToCase) {
  Headers headers;
  headers.add("Content-Type", "a");
  headers.add("X-Multi", "1");
  headers.add("x-multi", "2");
  EXPECT_EQ(headers.get("content-type"), "a");
  EXPECT_EQ(headers.get("missing"), "");
  EXPECT_EQ(headers.find("missing"), nullptr);
  EXPECT_EQ(headers.values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  // Both spellings, "X-Multi" and "x-multi", are removed before the new field is appended, so one
  // value remains.
  headers.set("X-Multi", "3");
  EXPECT_EQ(headers.values("x-multi"), (std::vector<std::string_view>{"3"}));
  headers.remove("CONTENT-TYPE");
  EXPECT_FALSE(headers.contains("Content-Type"));
}

TEST(HeadersTest, NamesCompareWithoutRegardToAsciiCaseOnly) {
  // Every byte against every byte, at every position of names around eight bytes long.
  for (std::size_t length = 1; length <= 17; ++length) {
    // Lengths below 8 take the byte loop, 8 a single word, 9 to 16 two words that may overlap, and
    // 17 three, starting at 0, 8 and 9.
    for (std::size_t at = 0; at < length; ++at) {
      for (int x = 0; x < 256; ++x) {
        std::string a(length, 'k');
        a[at] = static_cast<char>(x);
        for (int y = 0; y < 256; ++y) {
          // The filler differs from that of `a` only in case, so the byte at `at` alone decides
          // the result.
          std::string b(length, 'K');
          b[at] = static_cast<char>(y);
          // Works on int, so bytes from 128 up stay positive and unchanged. Pairs such as '@' (64)
          // and '`' (96) also lie 32 apart but must stay different.
          const auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
          ASSERT_EQ(equalsIgnoreCase(a, b), lower(x) == lower(y))
              << length << " " << at << " " << x << " " << y;
        }
      }
    }
  }
  EXPECT_FALSE(equalsIgnoreCase("abc", "abcd"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_TRUE(equalsIgnoreCase("X-Forwarded-For", "x-forwarded-for"));
}

}  // namespace
}  // namespace server
