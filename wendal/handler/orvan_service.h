#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "strell/http_service_pool.h"
#include "wendal/orvan/event.h"
#include "wendal/orvan/lock.h"

namespace handler {

// The answer of a lock lookup: the lock, or no lock and the reason.
struct LockLookup {
  std::shared_ptr<orvan::Lock> lock;  // null whenever `error` is set
  std::optional<std::string> error;
};

// The platform's lock and event-log calls.
class IOrvanService {
 public:
  virtual ~IOrvanService() = default;
  // The lock as the platform stored it, or null.
  virtual std::shared_ptr<orvan::Lock> AddLock(const orvan::Lock& lock,
                                               const std::string& keyId) = 0;
  virtual bool CheckReplacement(const std::string& lockId, const orvan::Event& event) = 0;
  virtual LockLookup FindLockByRF(std::int64_t rfId) = 0;
  virtual LockLookup FindLockByRFOrSerial(std::int64_t rfId, std::int32_t serial) = 0;
  virtual LockLookup FindLockBySerial(std::int32_t serial) = 0;
  virtual bool LogEvent(const orvan::Event& event) = 0;
  virtual bool PossibleLatchReplacement(const std::string& lockId, const orvan::Event& event) = 0;
  virtual bool PossibleLockReplacement(const std::string& lockId, const orvan::Event& event) = 0;
  // `time` in Unix seconds.
  virtual bool UpdateLastChange(const std::string& lockId, std::int32_t time) = 0;
  virtual bool UpdateLocation(const orvan::Lock& lock, std::int32_t time) = 0;
  virtual bool UpdateLockState(const orvan::LockState& state) = 0;
  virtual bool UpdatePosition(const orvan::Lock& lock, float longitude, float latitude) = 0;
};

// IOrvanService on the pool of the platform's service API. A call succeeds when the reply body
// reads as its envelope with a "result" of the call's record; neither the HTTP status nor the
// platform's result codes are looked at. Every failure writes one error record (module
// "orvan-service") and gives null, false or the lookup's error.
class OrvanService : public IOrvanService {
 public:
  // The pool is shared with the other platform clients and must outlive the service.
  explicit OrvanService(strell::HttpServicePool& httpService);

  std::shared_ptr<orvan::Lock> AddLock(const orvan::Lock& lock, const std::string& keyId) override;
  bool CheckReplacement(const std::string& lockId, const orvan::Event& event) override;
  // Not offered by the platform client: no request, the error "not implemented".
  LockLookup FindLockByRF(std::int64_t rfId) override;
  LockLookup FindLockByRFOrSerial(std::int64_t rfId, std::int32_t serial) override;
  // Not offered by the platform client: no request, the error "not implemented".
  LockLookup FindLockBySerial(std::int32_t serial) override;
  bool LogEvent(const orvan::Event& event) override;
  bool PossibleLatchReplacement(const std::string& lockId, const orvan::Event& event) override;
  bool PossibleLockReplacement(const std::string& lockId, const orvan::Event& event) override;
  bool UpdateLastChange(const std::string& lockId, std::int32_t time) override;
  bool UpdateLocation(const orvan::Lock& lock, std::int32_t time) override;
  bool UpdateLockState(const orvan::LockState& state) override;
  // Not offered by the platform client: no request, false.
  bool UpdatePosition(const orvan::Lock& lock, float longitude, float latitude) override;

 private:
  strell::HttpServicePool& httpService;
};

}  // namespace handler
