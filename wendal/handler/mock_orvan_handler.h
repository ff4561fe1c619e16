/*
 * Stands in for the whole pipeline interface, so an event handler can run with no platform behind
 * it while a test sets and checks the calls it makes.
 */
#pragma once

// A gmock double of the event pipeline, for the tests of what drives it.

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <string>

#include "wendal/dto/event.h"
#include "wendal/handler/orvan_handler.h"
#include "wendal/orvan/lock.h"

namespace testsupport {

// A pure virtual method added to IOrvanHandler needs a line here too, or this class turns abstract
// and no test can create it.
class MockOrvanHandler : public handler::IOrvanHandler {
 public:
  // Without an action set by the test, gmock returns a null pointer here.
  MOCK_METHOD(std::shared_ptr<orvan::Lock>, AddLock, (const orvan::Lock&, const std::string&),
              (override));
  MOCK_METHOD(bool, CheckReplacement, (const std::string&, const dto::Event&), (override));
  MOCK_METHOD(std::shared_ptr<orvan::Lock>, FindLock, (const dto::Event&), (override));
  MOCK_METHOD(bool, HandleEvent, (const dto::Event&), (override));
  MOCK_METHOD(std::unique_ptr<handler::IOrvanContext>, NewContext, (const dto::Event&), (override));
  MOCK_METHOD(bool, PossibleLatchReplacement, (const std::string&, const dto::Event&), (override));
  MOCK_METHOD(bool, PossibleLockReplacement, (const std::string&, const dto::Event&), (override));
  MOCK_METHOD(bool, UpdateLastChange, (const std::string&, std::int32_t), (override));
  MOCK_METHOD(bool, UpdateLocation, (const orvan::Lock&, std::int32_t), (override));
  MOCK_METHOD(bool, UpdateLockState, (const orvan::LockState&), (override));
};

}  // namespace testsupport
