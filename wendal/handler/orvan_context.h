#pragma once

#include <any>
#include <memory>

#include "wendal/dto/event.h"
#include "wendal/orvan/lock.h"

namespace handler {

class IOrvanHandler;

// What an event handler sees of the event it handles.
class IOrvanContext {
 public:
  virtual ~IOrvanContext() = default;
  // Always false: nothing discards an event.
  virtual bool Discard() const = 0;
  // The pipeline's configuration: a `const HandlerConfig*` held in the std::any.
  virtual std::any GetConfig() const = 0;
  // A copy of the current event.
  virtual dto::Event GetEvent() const = 0;
  // The event's lock: the lookup's result, or the lock a handler registered; null when none.
  virtual std::shared_ptr<orvan::Lock> GetLock() const = 0;
  // The pipeline, through which handlers reach the platform.
  virtual IOrvanHandler& Handler() const = 0;
  virtual void Post() = 0;
  virtual void Pre() = 0;
  virtual void Process() = 0;
  virtual void SetLock(std::shared_ptr<orvan::Lock> lock) = 0;
  // Replaces the current event; the original stays as it was.
  virtual void UpdateEvent(const dto::Event& event) = 0;
};

}  // namespace handler
