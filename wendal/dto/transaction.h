/*
 * Describes transactions and locks for the download answers. The two types refer to each other:
 * the flat list gives each transaction its lock, while the lock perspective gives each lock its
 * transactions. The tables in jsonMembers decide which empty members are written and which are
 * dropped.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"

namespace dto {

// Declared ahead because Transaction points to a Lock, while Lock holds a vector of Transaction
// and needs that type complete.
struct Lock;

// One access transaction: a schedule that allows the key to operate a lock.
struct Transaction {
  std::string ID;
  // The type is written as dto::Lock because the member of the same name hides it inside this
  // struct. Setting it to the lock that also holds this transaction would create an ownership
  // cycle, and neither would be freed.
  std::shared_ptr<dto::Lock> Lock;  // set in the flat transaction list only
  std::string Operation;
  // Start and End are written even when 0.
  std::int32_t Start = 0;
  std::int32_t End = 0;
  std::optional<std::string> JobCard;
  std::optional<float> Longitude;
  std::optional<float> Latitude;
  std::optional<float> Radius;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("id", &Transaction::ID),
        json::member("lock", &Transaction::Lock, json::omitEmpty),
        json::member("operation", &Transaction::Operation),
        json::member("start", &Transaction::Start),
        json::member("end", &Transaction::End),
        json::member("jobCard", &Transaction::JobCard, json::omitEmpty),
        json::member("longitude", &Transaction::Longitude, json::omitEmpty),
        json::member("latitude", &Transaction::Latitude, json::omitEmpty),
        json::member("radius", &Transaction::Radius, json::omitEmpty),
    };
  }
};

// A lock as the transaction downloads present it.
struct Lock {
  std::string ID;
  // A serial or RF id of 0 is left out of the JSON, so it cannot be told from one that was not
  // set.
  std::int32_t Serial = 0;
  std::int64_t RfID = 0;
  // A present but empty text is written as "", and an absent one is left out.
  std::optional<std::string> Description;
  std::optional<std::string> State;
  std::optional<std::string> ComStatus;
  std::optional<float> Longitude;
  std::optional<float> Latitude;
  std::vector<Transaction> Transactions;  // lock perspective and dynamic answers

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("id", &Lock::ID, json::omitEmpty),
        json::member("serial", &Lock::Serial, json::omitEmpty),
        json::member("rfId", &Lock::RfID, json::omitEmpty),
        json::member("description", &Lock::Description, json::omitEmpty),
        json::member("state", &Lock::State, json::omitEmpty),
        json::member("comStatus", &Lock::ComStatus, json::omitEmpty),
        json::member("longitude", &Lock::Longitude, json::omitEmpty),
        json::member("latitude", &Lock::Latitude, json::omitEmpty),
        json::member("transactions", &Lock::Transactions, json::omitEmpty),
    };
  }
};

}  // namespace dto
