#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "strell/http_service_pool.h"
#include "wendal/orvan/envelope.h"
#include "wendal/orvan/schedule.h"
#include "wendal/service/error.h"

namespace service {

// The error of a transaction query for a suspended key.
class ErrorKeyNotActive : public Error {
 public:
  explicit ErrorKeyNotActive(std::string keyId);
  const std::string& KeyID() const { return keyId; }

 private:
  std::string keyId;
};

// Whether `error` is an ErrorKeyNotActive.
bool IsKeyNotActive(const ErrorPtr& error);

// The error of a transaction page query that got no usable answer from the platform (the pool's
// 513 or 514, a body that is not a JSON object, or a failure status without a "result"): the key
// must not be told that it has no transactions.
class ErrorPlatformUnavailable : public Error {
 public:
  explicit ErrorPlatformUnavailable(std::int64_t code);
  std::int64_t Code() const { return code; }

 private:
  std::int64_t code;
};

using SchedulesResult = std::pair<std::vector<orvan::Schedule>, ErrorPtr>;
using MaxEndResult = std::pair<orvan::MaxTimeResponse, ErrorPtr>;
using DynamicResult = std::pair<std::optional<orvan::Schedule>, ErrorPtr>;

// The platform's transaction queries of one key.
class ITransactionService {
 public:
  virtual ~ITransactionService() = default;
  // The schedule the platform offers for one access point, or none.
  virtual DynamicResult GetDynamicTransaction(const std::string& keyId, std::int64_t apRfId) = 0;
  // The latest end among the key's transactions (MaxEnd may be null).
  virtual MaxEndResult GetMaxEndTransaction(const std::string& keyId) = 0;
  // One page of the key's transactions. Errors: ErrorKeyNotActive for a suspended key,
  // ErrorPlatformUnavailable when the platform could not be asked.
  virtual SchedulesResult GetTransactions(const std::string& keyId, std::int64_t offset,
                                          std::int64_t limit) = 0;
};

// ITransactionService on the pool of the platform's service API.
class OrvanTransactionService : public ITransactionService {
 public:
  // The pool is shared with the other platform clients and must outlive the service.
  explicit OrvanTransactionService(strell::HttpServicePool& httpService);

  DynamicResult GetDynamicTransaction(const std::string& keyId, std::int64_t apRfId) override;
  MaxEndResult GetMaxEndTransaction(const std::string& keyId) override;
  SchedulesResult GetTransactions(const std::string& keyId, std::int64_t offset,
                                  std::int64_t limit) override;

 private:
  strell::HttpServicePool& httpService;
};

}  // namespace service
