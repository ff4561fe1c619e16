// The key-facing records of dto: their JSON as the keys see it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendal/dto/download_responses.h"
#include "wendal/dto/key.h"
#include "wendal/dto/transaction.h"

namespace dto {
namespace {

TEST(KeyJsonTest, NullCoordinatesAreWrittenAndEmptyFlagsLeftOut) {
  Key key;
  key.ID = "k1";
  key.Version = "1.0";
  key.BoxNo = "7";
  key.UserID = "u1";
  // Active is left out because it is unset and AllowACL because it is false, while the unset
  // coordinates still appear as null.
  EXPECT_EQ(json::encode(key).text,
            R"({"id":"k1","version":"1.0","boxNo":"7","longitude":null,"latitude":null,)"
            R"("userId":"u1"})");
}

TEST(KeyJsonTest, PresentActiveIsWrittenEvenWhenFalse) {
  Key key;
  key.Longitude = 1.5f;
  key.Latitude = -2;
  // An assigned false counts as present and is written; a false AllowACL would be left out.
  key.Active = false;
  key.AllowACL = true;
  EXPECT_EQ(json::encode(key).text,
            R"({"id":"","version":"","boxNo":"","longitude":1.5,"latitude":-2,"active":false,)"
            R"("userId":"","allowACL":true})");
}

TEST(KeyJsonTest, BindsTheConfigSyncBody) {
  Key key;
  // Asserted rather than expected, since the checks below mean nothing if the body did not decode.
  ASSERT_TRUE(json::decodeStream(
      R"({"id":"k1","version":"2","boxNo":"b","longitude":null,"latitude":3,"active":true,)"
      R"("userId":"u","allowACL":true})",
      key));
  EXPECT_EQ(key.ID, "k1");
  EXPECT_FALSE(key.Longitude.has_value());
  // The body holds the integer 3, which must bind to a float member.
  EXPECT_EQ(key.Latitude, 3.0f);
  EXPECT_EQ(key.Active, true);
  EXPECT_TRUE(key.AllowACL);
  // A string for a boolean member must make the decode fail rather than be converted.
  EXPECT_FALSE(json::decode(R"({"allowACL":"yes"})", key));
}

TEST(KeyConfigJsonTest, WritesEveryMember) {
  KeyConfig config;
  config.Time = 1700000000;
  EXPECT_EQ(json::encode(config).text,
            R"({"time":1700000000,"manualMode":false,"aclEnabled":false})");
}

TEST(TransactionJsonTest, FlatListEntryCarriesItsLock) {
  Transaction transaction;
  transaction.ID = "t1";
  // The lock is held by pointer, so it has to be created before its members can be set.
  transaction.Lock = std::make_shared<Lock>();
  transaction.Lock->ID = "L1";
  transaction.Lock->Serial = 5;
  transaction.Lock->RfID = -1;
  // An assigned empty description is written as "", whereas the default lock in the next test
  // writes none. The radius of 0 below behaves the same way.
  transaction.Lock->Description = "";
  transaction.Operation = "OPEN";
  transaction.Start = -2;
  transaction.End = 10;
  transaction.Radius = 0;
  EXPECT_EQ(json::encode(transaction).text,
            R"({"id":"t1","lock":{"id":"L1","serial":5,"rfId":-1,"description":""},)"
            R"("operation":"OPEN","start":-2,"end":10,"radius":0})");
}

TEST(TransactionJsonTest, EmptyMembersThatAreAlwaysWritten) {
  // These four members have no omit rule at work: empty strings and zeros are still written, so a
  // key can count on finding them.
  EXPECT_EQ(json::encode(Transaction{}).text, R"({"id":"","operation":"","start":0,"end":0})");
  EXPECT_EQ(json::encode(Lock{}).text, "{}");
}

TEST(DownloadResponseTest, EmptyAnswersAreEmptyObjects) {
  // Covers the kinds of emptiness that omitEmpty drops: an empty list, a null session pointer and
  // an unset optional lock.
  EXPECT_EQ(json::encode(TransactionResponse{}).text, "{}");
  EXPECT_EQ(json::encode(LockTransactionResponse{}).text, "{}");
  EXPECT_EQ(json::encode(DynamicResponse{}).text, "{}");
}

TEST(DownloadResponseTest, LockPerspectiveWithSession) {
  auto lock = std::make_shared<Lock>();
  lock->ID = "L1";
  lock->Longitude = 1.5f;
  Transaction first;
  first.ID = "t1";
  first.JobCard = "j";
  // The list stores a copy, so first must be complete here; later changes to it would not reach
  // the answer.
  lock->Transactions = {first};
  LockTransactionResponse response;
  response.Locks = {lock};
  response.Session = std::make_shared<shared::LoginResponse>();
  response.Session->UserID = "u";
  // The expected JSON has no cookie, so setting one here checks that it stays out of the answer's
  // body.
  response.Session->SessionCookie = "cookie";
  response.Session->Token = "tok";
  response.Session->ExpireAt = 100;
  response.Session->ExpireIn = 3600;
  EXPECT_EQ(json::encode(response).text,
            R"({"locks":[{"id":"L1","longitude":1.5,"transactions":[{"id":"t1","operation":"",)"
            R"("start":0,"end":0,"jobCard":"j"}]}],"session":{"userId":"u","token":"tok",)"
            R"("exp":100,"expIn":3600}})");
}

TEST(DownloadResponseTest, DynamicAnswerWithOneLock) {
  DynamicResponse response;
  // Creates the lock inside the optional; reaching through the arrow operator before this would be
  // undefined behaviour.
  response.Lock.emplace();
  response.Lock->RfID = 9;
  // One default transaction makes the list non-empty, so it is written with its four fixed
  // members.
  response.Lock->Transactions.emplace_back();
  EXPECT_EQ(json::encode(response).text,
            R"({"lock":{"rfId":9,"transactions":[{"id":"","operation":"","start":0,"end":0}]}})");
}

}  // namespace
}  // namespace dto
