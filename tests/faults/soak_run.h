#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// A load and soak run of the real vorl-wendal: many keys at once loop login, download, confirm
// (one transaction at a time) and upload against the soak platform for a while; the run checks
// that every request got exactly one right answer (or the failure the platform caused on purpose),
// that the platform got exactly the calls those answers imply, that the service logged each
// request once and nothing it should not, and samples the service's memory and descriptors. Then
// it kills the service with SIGKILL while keys download and confirm, restarts it on the same data
// directory and checks that every cache file left is whole and valid, again after each restart.
namespace faults {

struct SoakOptions {
  int keys = 200;
  std::chrono::seconds duration{120};
  int kills = 5;                              // SIGKILL and restart rounds after the load
  std::chrono::milliseconds killAfter{1500};  // of downloading and confirming before each kill
  int poolMax = 16;
  int faultEvery = 50;  // every n-th transaction page fails at the platform; 0: none does
  int eventsPerUpload = 2;
  int loginEvery = 10;               // loops between two logins of a key
  std::string outputDir;             // where the service's output is copied; empty: nowhere
  std::ostream* progress = nullptr;  // a line per phase and per sample, when given
};

struct ResourceSample {
  double seconds = 0;  // since the load started
  double rssKb = 0;
  double fds = 0;
  double threads = 0;
};

struct OperationFigures {
  std::uint64_t sent = 0;
  std::uint64_t ok = 0;
  std::uint64_t platformFailed = 0;  // the answer to a failure the platform caused
  std::uint64_t wrong = 0;           // any other answer
  std::uint64_t unanswered = 0;      // no answer at all
};

struct SoakFigures {
  double seconds = 0;
  std::map<std::string, OperationFigures> operations;  // "login", "download", "confirm", "upload"
  std::uint64_t requests = 0;
  std::uint64_t loggedOnce = 0;             // requests the access log shows exactly once
  std::uint64_t notLogged = 0;              // requests it does not show
  std::uint64_t loggedTwice = 0;            // requests it shows more than once
  std::uint64_t platformCalls = 0;          // counted by the platform
  std::uint64_t platformCallsExpected = 0;  // implied by the answers the keys got
  std::uint64_t injectedFaults = 0;
  std::uint64_t errorRecords = 0;          // error and warning records of the service
  std::uint64_t errorRecordsOfFaults = 0;  // of those, the records of the injected faults
  std::vector<ResourceSample> samples;
  ResourceSample firstMinute;  // averages over the last tenth of each half of the run
  ResourceSample secondMinute;
  int kills = 0;
  std::uint64_t cacheFilesChecked = 0;  // after each kill and after each restart
  std::uint64_t cacheFilesBad = 0;
  std::uint64_t temporaryFiles = 0;  // left by a write the kill cut short (never a key's file)
  std::uint64_t keysServedAfterRestart = 0;
  std::vector<std::string> secretsFound;
  std::vector<std::string> problems;  // what went wrong, the first ones described

  double rssGrowth() const;  // second half over first, minus one
  double fdGrowth() const;
  // Nothing went wrong: every answer right, every call and log line accounted for, every cache
  // file whole, no secret written.
  bool correct() const;
  // Memory and descriptors grew by at most 5 % from the first half to the second.
  bool flat() const;
  std::string report() const;
};

SoakFigures runSoak(const SoakOptions& options);

}  // namespace faults
