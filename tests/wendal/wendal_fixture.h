#pragma once

// A gtest fixture with a fake platform and a vorl-wendal pointed at it:
//
//   class MyTest : public wendal_test::WendalTest {};
//   TEST_F(MyTest, Something) {
//     config.logStateEvents = true;       // change settings before starting
//     startWendal();                      // fails the test when it does not serve
//     auto answer = wendal.get("/wendal/v1/ping");
//     ...platform.received(fakes::PlatformCall::GetKey)...
//   }

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/fake_platform.h"
#include "tests/wendal/test_tokens.h"
#include "tests/wendal/wendal_process.h"

namespace wendal_test {

class WendalTest : public ::testing::Test {
 protected:
  WendalTest() { config.platformUrl = platform.url(); }

  // Starts the program with `config`; a failure to serve fails the test (check HasFatalFailure
  // or wrap in ASSERT_NO_FATAL_FAILURE).
  void startWendal(std::vector<std::string> extraArguments = {}) {
    ASSERT_TRUE(wendal.start(config, std::move(extraArguments)));
  }

  // Declared first so that it is stopped last, after the program is gone.
  fakes::FakePlatform platform;
  WendalConfig config;
  WendalProcess wendal;
};

}  // namespace wendal_test
