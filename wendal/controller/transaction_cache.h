#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wendal/controller/records.h"
#include "wendal/service/key_service.h"

// The transaction download cache: for each key, the confirmations of the last page handed to it
// that the key has not yet confirmed, kept as one small JSON file per key (named by the key id)
// in one directory. Files survive restarts; an expiry task removes a file that has gone unconfirmed
// for longer than a minute and reports the failed download.
namespace controller {

// The cache directory for the configured data directory: "<dataDir>/transactions", or
// "transactions" under the working directory when dataDir is empty.
std::string transactionCacheDirectory(const std::string& dataDir);

// Whether `keyId` may name a cache file: not empty, not "." or "..", without "/" or NUL, and not a
// name of the cache's own temporary files. Any other key id never has a pending page.
bool isCacheFileName(std::string_view keyId);

// The exact text of a cache file: the entries as an indented JSON array, one blank per level, no
// final line break. Empty on an encoding failure, with `error` set.
std::string cacheFileText(const std::vector<transactionConfirmation>& entries,
                          std::string* error = nullptr);

// Timing of the cache: a clock for the expiry passes and the two periods. Tests shorten or drive
// them; the program uses the defaults.
struct CacheTiming {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // A file is expired once a pass's time is more than this past its last write.
  std::chrono::nanoseconds maxAge = std::chrono::seconds(60);
  // The expiry task waits this long before each pass.
  std::chrono::nanoseconds passWait = std::chrono::seconds(5);
};

class TransactionCache {
 public:
  // The one lock of a key id, held while the key's file is read, rewritten or removed, and never
  // across a platform call; the file operations below take it to prove that their caller holds
  // it. Movable, not copyable.
  class KeyLock {
   public:
    KeyLock(KeyLock&& other) noexcept;
    KeyLock& operator=(KeyLock&&) = delete;
    KeyLock(const KeyLock&) = delete;
    ~KeyLock();
    const std::string& keyId() const { return keyId_; }

   private:
    friend class TransactionCache;
    struct Slot;
    KeyLock(TransactionCache& cache, std::string keyId, Slot* slot);

    TransactionCache* cache_;
    std::string keyId_;
    Slot* slot_;
  };

  // `keyService` (for the failed-download notification) must outlive the cache.
  TransactionCache(std::string directory, service::IKeyService& keyService, bool logStateEvents,
                   CacheTiming timing = {});
  ~TransactionCache();
  TransactionCache(const TransactionCache&) = delete;
  TransactionCache& operator=(const TransactionCache&) = delete;

  const std::string& directory() const { return directory_; }

  // Creates the directory (one level, 0777 before the file-creation mask) when it does not exist;
  // a failure is not reported, the file operations then fail one by one. Called once at start,
  // before any write: it also removes the temporary files that writes cut short left behind.
  void createDirectory() const;

  // Waits for the key's lock. Operations on different keys run in parallel.
  KeyLock lock(const std::string& keyId);

  // Replaces the key's file with `entries` (which must not be empty) through a temporary file in
  // the same directory renamed over it, so a reader sees the old file or the whole new one; the
  // modification time is that of this write. True when the file now holds `entries`; a failure
  // (also for a key id that names no file) is logged and leaves the old file as it was.
  bool write(const KeyLock& held, const std::vector<transactionConfirmation>& entries);
  // The key's pending entries; none when there is no readable file (logged) and whatever decodes
  // from a damaged one.
  std::vector<transactionConfirmation> read(const KeyLock& held);
  // Removes the key's file when it exists. True when the key has no file any more (also when it
  // had none, or its id names none); a failure is logged and leaves the file as it was.
  bool remove(const KeyLock& held);

  // One pass of the expiry task: lists the directory and removes every key's file whose last
  // write lies more than maxAge before the pass's time, sending the failed-download notification
  // when so configured, and logs each file's modification time.
  void expirePass();

  // Starts the expiry task on a thread of its own: wait passWait, run a pass, until stopped. A
  // pass that throws is logged and the task goes on with the next.
  void startExpiryTask();
  // Stops the expiry task after the pass it may be running and waits for it; the program does so
  // on its orderly stop (destroying the cache does it too).
  void stopExpiryTask();

 private:
  struct Listed {
    std::string name;
    std::chrono::system_clock::time_point modified;
  };

  void release(KeyLock::Slot* slot, const std::string& keyId);
  std::string pathOf(const std::string& keyId) const;
  // The task's loop: returns only when stop is requested.
  void checkDownloadCache(std::stop_token stop);
  // Handles one listed entry under its key's lock; true when its file was removed as expired.
  bool expireEntry(const Listed& entry, std::chrono::system_clock::time_point now);
  void removeStaleTemporary(const Listed& entry, std::chrono::system_clock::time_point now);

  const std::string directory_;
  service::IKeyService& keyService_;
  const bool logStateEvents_;
  const CacheTiming timing_;

  std::mutex slotsMutex_;
  std::map<std::string, std::unique_ptr<KeyLock::Slot>, std::less<>> slots_;

  std::mutex waitMutex_;
  std::condition_variable_any waitCondition_;
  std::jthread expiryTask_;  // last: stopped and joined before the rest goes
};

}  // namespace controller
