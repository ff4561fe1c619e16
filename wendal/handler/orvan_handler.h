#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "wendal/dto/event.h"
#include "wendal/handler/handler_config.h"
#include "wendal/handler/orvan_context.h"
#include "wendal/handler/orvan_service.h"
#include "wendal/orvan/event.h"
#include "wendal/orvan/lock.h"

namespace handler {

// Turns one event into at most one lock update on the platform.
using EventHandler = std::function<void(IOrvanContext&)>;

// Event type to its handler; types without an entry run no handler.
using HandlerTable = std::map<dto::EventType, EventHandler>;

// What the replacement check found.
enum class ReplacementType : int {
  None = 0,
  LockReplacement = 1,   // same RF id, another serial
  LatchReplacement = 2,  // same serial, another RF id
  FlagCleared = 3,       // a lock flagged earlier matches again
};

// The event pipeline, and the platform calls its handlers reach through it.
class IOrvanHandler {
 public:
  virtual ~IOrvanHandler() = default;
  virtual std::shared_ptr<orvan::Lock> AddLock(const orvan::Lock& lock,
                                               const std::string& keyId) = 0;
  virtual bool CheckReplacement(const std::string& lockId, const dto::Event& event) = 0;
  // The event's lock by its RF id or serial, or null (after a warning) when the lookup failed.
  virtual std::shared_ptr<orvan::Lock> FindLock(const dto::Event& event) = 0;
  // Runs one event through every step; true when the platform took its event-log record.
  virtual bool HandleEvent(const dto::Event& event) = 0;
  virtual std::unique_ptr<IOrvanContext> NewContext(const dto::Event& event) = 0;
  virtual bool PossibleLatchReplacement(const std::string& lockId, const dto::Event& event) = 0;
  virtual bool PossibleLockReplacement(const std::string& lockId, const dto::Event& event) = 0;
  virtual bool UpdateLastChange(const std::string& lockId, std::int32_t time) = 0;
  virtual bool UpdateLocation(const orvan::Lock& lock, std::int32_t time) = 0;
  virtual bool UpdateLockState(const orvan::LockState& state) = 0;
};

// The pipeline: lock lookup, replacement check, the table's handler, the event-log record and the
// lock's last-change time, for one event after the other. Made once at start; read-only after.
class OrvanHandler : public IOrvanHandler {
 public:
  // The configuration and the service must outlive the pipeline.
  OrvanHandler(HandlerTable handlers, const HandlerConfig& config, IOrvanService& orvanService);

  std::shared_ptr<orvan::Lock> AddLock(const orvan::Lock& lock, const std::string& keyId) override;
  bool CheckReplacement(const std::string& lockId, const dto::Event& event) override;
  std::shared_ptr<orvan::Lock> FindLock(const dto::Event& event) override;
  bool HandleEvent(const dto::Event& event) override;
  std::unique_ptr<IOrvanContext> NewContext(const dto::Event& event) override;
  bool PossibleLatchReplacement(const std::string& lockId, const dto::Event& event) override;
  bool PossibleLockReplacement(const std::string& lockId, const dto::Event& event) override;
  bool UpdateLastChange(const std::string& lockId, std::int32_t time) override;
  bool UpdateLocation(const orvan::Lock& lock, std::int32_t time) override;
  bool UpdateLockState(const orvan::LockState& state) override;

 private:
  // Flags a latch or lock replacement, or clears an earlier flag, from the context's lock and
  // event.
  ReplacementType checkForReplacement(IOrvanContext& context);

  HandlerTable handlers;
  const HandlerConfig& config;
  IOrvanService& orvanService;
};

}  // namespace handler
