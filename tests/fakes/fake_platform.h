#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_peer.h"

// The platform "orvan" as the key service sees it, on a FakePeer: it holds locks, keys,
// transactions and users, answers every lock, event-log, key, transaction, dynamic-transaction,
// login and keyholder call the way the platform does, lets a test script the answer of any call,
// and records every call it received. Every answer closes its connection, so each request comes on
// a fresh one.
namespace fakes {

// The platform calls of the key service, one per route.
enum class PlatformCall {
  FindLock,                 // GET  /orvanservice/lock/find/by/rf/or/serial?lockRfId&lockSerialNo
  AddLock,                  // POST /orvanservice/lock?keyId
  LogEvent,                 // POST /orvanservice/elstaticlock
  UpdateLockState,          // PUT  /orvanservice/lock/update/state/{lockId}
  UpdateLocation,           // PUT  /orvanservice/lock/update/location?lastUpdated
  UpdateLastChange,         // PUT  /orvanservice/lock/update/lastchange/{lockId}?lastUpdated
  FlagLatchReplacement,     // PUT  /orvanservice/lock/flag/latch/replacement/{lockId}
  FlagLockReplacement,      // PUT  /orvanservice/lock/flag/lock/replacement/{lockId}
  CheckReplacement,         // PUT  /orvanservice/lock/check/replacement/{lockId}
  GetKey,                   // GET  /orvanservice/key/find/by/id/{keyId}
  CreateKey,                // POST /orvanservice/key
  UpdateKey,                // PUT  /orvanservice/key
  AssignKey,                // PUT  /orvanservice/key/assign?keyId&userId
  UpdateKeyPosition,        // PUT  /orvanservice/key/updatePos?keyId&lon&lat
  UpdateTransactionStatus,  // PUT  /orvanservice/key/update/transstatus/by/id/{keyId}?status
  TransactionPage,          // GET  /orvanservice/transaction/for/softkey/id/{keyId}?offset&limit
  MaxTransactionEnd,        // GET  /orvanservice/transaction/for/softkey/max/transaction/{keyId}
  DynamicTransaction,       // GET  /orvanservice/dynamic/for/softkey/{keyId}?apRfId
  Login,                    // POST /orvanservice/login (form)
  Keyholder,                // GET  /orvanservice/keyholder/find/by/id/{userId}?_token&_ts
  Unknown,                  // anything else: answered 404 without a body
};

// "FindLock", "AddLock", ...
std::string_view callName(PlatformCall call);
// The names of `calls`, in order: the form a test compares a call sequence in.
std::vector<std::string> callNames(const std::vector<PlatformCall>& calls);

// One call as the platform received it.
struct PlatformRequest {
  PlatformCall call = PlatformCall::Unknown;
  RecordedRequest request;
  // The percent-decoded path segment that names the resource ({lockId}, {keyId}, {userId}); empty
  // for calls without one.
  std::string pathValue;
  // The percent-decoded query values ("+" read as a blank); of a name given twice, the first.
  std::map<std::string, std::string> query;
  // How often each query name occurred (a value that escaped its place shows here).
  std::map<std::string, std::size_t> queryNameCount;

  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
  // The decoded query value of `name`, or nullopt.
  std::optional<std::string> queryValue(const std::string& name) const;
  // The decoded form fields of a form body (the login), in the order sent.
  std::vector<std::pair<std::string, std::string>> formFields() const;
};

// A lock as the platform holds it.
struct FakeLock {
  std::string lockId;
  std::int64_t rfId = 0;
  std::int32_t serialNo = 0;
  std::string description;
  std::optional<float> longitude;
  std::optional<float> latitude;
  std::string state = "UNKNOWN";
  std::string commissionState = "DISCOVERED";
  std::int64_t type = 0;
  std::string commsInterface = "BT";
  std::optional<std::int64_t> replacementRfId;
  std::optional<std::int32_t> replacementSerialNo;
  // Set by the last-change call; not part of the record the platform sends.
  std::optional<std::int64_t> lastChange;

  // The platform's lock record with all twelve keys.
  nlohmann::json toJson() const;
};

// A lock with only its ids set.
FakeLock lockAt(std::string lockId, std::int64_t rfId, std::int32_t serial);

// A key as the platform holds it.
struct FakeKey {
  std::string keyId;
  std::string userId;
  std::string boxNo;
  std::optional<bool> validated;
  std::string swVersion;
  std::optional<std::string> commsInterface;
  std::optional<bool> allowACL;
  // Set by the status and position calls; not part of the record the platform sends.
  std::string transactionStatus;
  std::optional<std::string> longitude;  // the query value as sent
  std::optional<std::string> latitude;

  nlohmann::json toJson() const;
};

// A platform user who can log in.
struct FakeUser {
  std::string username;
  std::string password;  // as the login form must carry it (the digest when the service hashes)
  std::string userId;
  std::string token;
  // The "Set-Cookie" values of the keyholder answer, in order; none: no such header.
  std::vector<std::string> cookies;
};

// A schedule of `keyId` as the platform sends it: it opens `lockId` (rf id 77, serial 88, "front
// door" at 18.5/-33.25) from 1000 until `end`, at 1.5/2.5, with a null job card and radius. A null
// `transId` gives a schedule without a transaction id.
nlohmann::json scheduleRecord(const std::string& keyId, const nlohmann::json& transId,
                              const nlohmann::json& lockId, std::int64_t end = 2000);

class FakePlatform {
 public:
  // Listens at once on 127.0.0.1 on a port chosen by the system.
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:<port>": the base URL of a pool (paths carry "/orvanservice/").
  std::string url() const;
  FakePeer& peer();
  // Stops listening: every later call fails to connect (the pool's 514).
  void stop();

  // ---- What the platform holds --------------------------------------------------------------

  // Adds or replaces the lock with that lock id.
  void putLock(FakeLock lock);
  std::optional<FakeLock> lock(const std::string& lockId) const;
  std::vector<FakeLock> locks() const;
  // The lock id the next registered lock receives: "lock-1", "lock-2", ... unless set here.
  void setNextLockId(std::string lockId);

  void putKey(FakeKey key);
  std::optional<FakeKey> key(const std::string& keyId) const;

  // The key's transactions (JSON schedule objects), served page by page by offset and limit.
  void setSchedules(const std::string& keyId, std::vector<nlohmann::json> schedules);
  // A suspended key's transaction pages are answered with "src" "ZARQ_KEY_SUSPENDED".
  void suspendKey(const std::string& keyId, bool suspended = true);
  // The latest end the platform reports; by default the largest "transEnd" of the key's
  // schedules, null when it has none.
  void setMaxEnd(const std::string& keyId, std::optional<std::int64_t> maxEnd);
  // The dynamic transaction for one access point; none gives a "result" of null.
  void setDynamicTransaction(const std::string& keyId, std::int64_t apRfId,
                             nlohmann::json schedule);

  void addUser(FakeUser user);

  // Bodies (parsed) the event log took, in order of arrival.
  std::vector<nlohmann::json> loggedEvents() const;

  // Service calls (all but login and keyholder) then need this basic authorisation, else 401.
  void requireBasicAuth(std::string username, std::string password);

  // ---- Scripted answers, ahead of the platform's own ------------------------------------------

  // The next call of `call` gets `answer` (queued: one per call, in order).
  void answerOnce(PlatformCall call, Answer answer);
  // Every call of `call` gets `answer` once the queued ones are used up, until clearAnswers.
  void answerAlways(PlatformCall call, Answer answer);
  void clearAnswers(PlatformCall call);
  void clearAllAnswers();

  // An answer with `status` and the envelope {"rc","rm","src","result"} as its body.
  static Answer reply(int status, std::int64_t rc, const nlohmann::json& result,
                      const std::string& src = "");
  // The same without the "result" key.
  static Answer replyWithoutResult(int status, std::int64_t rc, const std::string& src = "");
  // Any body, sent as it is.
  static Answer rawBody(int status, std::string body);
  // The connection closes without an answer (the pool's 514).
  static Answer noAnswer();
  // The envelope object itself.
  static nlohmann::json envelope(std::int64_t rc, const nlohmann::json& result,
                                 const std::string& src = "");

  // ---- What arrived ----------------------------------------------------------------------------

  std::vector<PlatformRequest> received() const;
  std::vector<PlatformRequest> received(PlatformCall call) const;
  // The calls in the order they arrived.
  std::vector<PlatformCall> calls() const;
  std::size_t count(PlatformCall call) const;
  void clearReceived();
  // The "notificationId" of each event-log post in order of arrival; -1 for a post without one.
  std::vector<std::int64_t> loggedNotificationIds() const;
  // Each key-status update in order of arrival, as "<keyId> <status>" ("?" without a status).
  std::vector<std::string> statusUpdates() const;

 private:
  struct State;
  Answer handle(const RecordedRequest& request);
  Answer choose(const RecordedRequest& request);
  Answer platformAnswer(const PlatformRequest& request);

  std::unique_ptr<State> state_;
  std::unique_ptr<FakePeer> peer_;
};

}  // namespace fakes
