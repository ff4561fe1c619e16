#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/server/http_server.h"

// The platform as a load run needs it: it answers the calls of login, download, confirmation and
// upload for `keys` numbered keys, keeps its connections alive and, instead of recording every
// request as the tests' fake platform does (which a run of minutes would fill memory with), counts
// the calls of each key. Every `faultEvery`-th transaction page it answers with a 502 error page,
// counted for the key it failed; that is the one failure of the run that the platform causes.
//
// Key k (0-based) is "soak-key-<k>" of user "soak-user-<k>" (password kSoakPassword(k), user id
// "soak-uid-<k>"); its lock is "soak-lock-<k>" with radio id 10000 + k and serial 20000 + k; its
// page holds kSoakPageSize transactions "T<k>-<i>" of locks "L<i>".
namespace faults {

inline constexpr int kSoakPageSize = 3;

std::string soakKeyId(int key);
std::string soakUser(int key);
std::string soakPassword(int key);
// The parts of the run's secrets every key shares: the platform token, the session cookie's value
// and the password start with these.
inline constexpr const char* kSoakTokenPrefix = "soak-t0ken-";
inline constexpr const char* kSoakCookiePrefix = "soak-c00kie-";
inline constexpr const char* kSoakPasswordPrefix = "soak-pa55-";

enum class SoakCall {
  Login,
  Keyholder,
  GetKey,
  MaxEnd,
  Page,
  PageFault,  // a page the platform failed on purpose
  Pending,
  Updated,
  FindLock,
  LockState,
  LogEvent,
  LastChange,
  Unknown,  // anything the platform does not know, or a call it cannot tie to a key
  Count_
};
const char* soakCallName(SoakCall call);

using SoakCounts = std::array<std::uint64_t, static_cast<std::size_t>(SoakCall::Count_)>;

class SoakPlatform {
 public:
  // Listens on 127.0.0.1 on a port of the system's choice; service calls must carry the Basic
  // authorisation of `username` and `password`.
  SoakPlatform(int keys, int faultEvery, const std::string& username, const std::string& password);
  ~SoakPlatform();

  std::string url() const;

  // The calls of key `key` so far; calls tied to no key are counted under key -1.
  SoakCounts counts(int key) const;
  void resetCounts();

 private:
  server::Response handle(const server::Request& request);
  void count(int key, SoakCall call);

  const int keys_;
  const int faultEvery_;
  std::string authorization_;
  std::atomic<std::uint64_t> pages_{0};
  mutable std::mutex mutex_;
  std::vector<SoakCounts> counts_;  // index key + 1
  std::unique_ptr<server::HttpServer> server_;
};

}  // namespace faults
