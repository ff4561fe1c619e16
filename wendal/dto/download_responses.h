#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "core/json/codec.h"
#include "wendal/dto/transaction.h"
#include "wendal/shared/login_response.h"

namespace dto {

// Answer of the flat transaction list.
struct TransactionResponse {
  std::vector<Transaction> Transactions;
  std::shared_ptr<shared::LoginResponse> Session;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("transactions", &TransactionResponse::Transactions, json::omitEmpty),
        json::member("session", &TransactionResponse::Session, json::omitEmpty),
    };
  }
};

// Answer of the lock perspective: the page's transactions grouped by lock.
struct LockTransactionResponse {
  std::vector<std::shared_ptr<dto::Lock>> Locks;
  std::shared_ptr<shared::LoginResponse> Session;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("locks", &LockTransactionResponse::Locks, json::omitEmpty),
        json::member("session", &LockTransactionResponse::Session, json::omitEmpty),
    };
  }
};

// Answer of the dynamic transaction: one lock holding one transaction, or nothing. The lock is
// held in place: the answer is made once and written at once.
struct DynamicResponse {
  std::optional<dto::Lock> Lock;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("lock", &DynamicResponse::Lock, json::omitEmpty)};
  }
};

}  // namespace dto
