#pragma once

#include <string>
#include <utility>

#include "strell/http_service_pool.h"
#include "wendal/dto/key.h"
#include "wendal/orvan/event.h"
#include "wendal/service/error.h"

namespace service {

// A key call's answer: the key (the empty key on error) and the error.
using KeyResult = std::pair<dto::Key, ErrorPtr>;
// A flag call's answer: true and no error, or false and the error.
using FlagResult = std::pair<bool, ErrorPtr>;

// The platform's key calls and the key notifications of its event log.
class IKeyService {
 public:
  virtual ~IKeyService() = default;
  virtual FlagResult AssignKeyToUser(const std::string& keyId, const std::string& userId) = 0;
  virtual KeyResult CreateKey(const dto::Key& key) = 0;
  // Notification 29 (success) or 30.
  virtual FlagResult EventUploaded(const std::string& keyId, bool success) = 0;
  virtual KeyResult GetKey(const std::string& keyId) = 0;
  // Notification 24 at the key's position.
  virtual FlagResult KeyLogin(const dto::Key& key) = 0;
  // Notification 27 (success) or 28.
  virtual FlagResult TransactionDownloaded(const std::string& keyId, bool success) = 0;
  virtual FlagResult UpdateCoordinates(const std::string& keyId, float longitude,
                                       float latitude) = 0;
  virtual KeyResult UpdateKey(const dto::Key& key) = 0;
  // `status` is "PENDING" or "UPDATED".
  virtual FlagResult UpdateTransactionStatus(const std::string& keyId,
                                             const std::string& status) = 0;
};

// IKeyService on the pool of the platform's service API.
class OrvanKeyService : public IKeyService {
 public:
  // The pool is shared with the other platform clients and must outlive the service.
  explicit OrvanKeyService(strell::HttpServicePool& httpService);

  FlagResult AssignKeyToUser(const std::string& keyId, const std::string& userId) override;
  KeyResult CreateKey(const dto::Key& key) override;
  FlagResult EventUploaded(const std::string& keyId, bool success) override;
  KeyResult GetKey(const std::string& keyId) override;
  FlagResult KeyLogin(const dto::Key& key) override;
  FlagResult TransactionDownloaded(const std::string& keyId, bool success) override;
  FlagResult UpdateCoordinates(const std::string& keyId, float longitude, float latitude) override;
  KeyResult UpdateKey(const dto::Key& key) override;
  FlagResult UpdateTransactionStatus(const std::string& keyId, const std::string& status) override;

 private:
  FlagResult logOrvanEvent(const orvan::Event& event);

  strell::HttpServicePool& httpService;
};

}  // namespace service
