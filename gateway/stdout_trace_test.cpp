/*
 * Captures standard output and compares two direct lines and one reply trace with the exact
 * expected text.
 */
#include "gateway/stdout_trace.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(TraceLinesTest, WriteTheirPartsSeparatedByBlanksWithTheBodyMasked) {
  ::testing::internal::CaptureStdout();
  printLine({"URL:>", "http://host/path"});
  // An empty list still writes its line feed, hence the blank line expected below.
  printLine({});
  http::Result result;
  result.status = 201;
  result.reason = "Created";
  result.headers.add("Content-Type", "application/json");
  result.headers.add("Via", "a");
  // The repeated name gathers its values in insertion order under one entry: Via:[a b].
  result.headers.add("Via", "b");
  result.body = R"({"app_key":"K","id":1})";
  printReplyTrace("registerLoRaDevice", result);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "URL:> http://host/path\n"
            "\n"
            "registerLoRaDevice - response Status: 201 Created\n"
            "response Headers: map[Content-Type:[application/json] Via:[a b]]\n"
            "response Body: {\"app_key\":\"xxxxx\",\"id\":1}\n");
}

}  // namespace
}  // namespace gateway
