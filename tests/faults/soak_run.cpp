/*
 * Runs a service process against SoakPlatform with one thread per key and judges it from outside:
 * by its answers, the platform's counters, its output, its cache files and its entries in /proc.
 * runSoak goes through fixed phases: the load, the checks of the load once its threads are joined,
 * the kill rounds, and a last pass over every key. The load must be checked before the first kill,
 * because the calls of the kill rounds are in no tally. Load threads write to slots of their own
 * and share only the stop flag and Findings. Everything ends in SoakFigures, whose correct and
 * flat give the verdict.
 */
#include "tests/faults/soak_run.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/server/test_client.h"
#include "core/text/base64.h"
#include "tests/faults/secret_scan.h"
#include "tests/faults/soak_platform.h"
#include "tests/wendal/wendal_process.h"

namespace faults {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using server::testing::RawConnection;
using server::testing::RawResponse;
using wendal_test::WendalConfig;
using wendal_test::WendalProcess;

// Given both to the platform and to the service's configuration; if the two differed, the platform
// would answer the service's calls with 401.
constexpr const char* kServiceUser = "soak-service";
constexpr const char* kServicePassword = "soak-service-pa55";
// Files whose names start with this are unfinished writes to checkCacheFiles and are not read. A
// file of any other name must be a whole cache file of a key.
constexpr const char* kTemporaryPrefix = ".tmp-transaction-cache-";
// The base64url of {"alg":"HS256","typ":"JWT"}: the start of every session token.
constexpr const char* kSessionTokenStart = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
// Limits the lines kept, not the count: after 60 problems the report has 50 lines and "... and 10
// more".
constexpr std::size_t kProblemsKept = 50;

// What the keys found, shared by their threads.
class Findings {
 public:
  void problem(std::string text) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (problems_.size() < kProblemsKept) problems_.push_back(std::move(text));
  }
  // Each load thread calls this once per operation when it ends, adding its own sums, so the
  // threads do not meet at this lock for every request.
  void add(const std::string& operation, const OperationFigures& figures) {
    std::lock_guard lock(mutex_);
    OperationFigures& total = operations_[operation];
    total.sent += figures.sent;
    total.ok += figures.ok;
    total.platformFailed += figures.platformFailed;
    total.wrong += figures.wrong;
    total.unanswered += figures.unanswered;
  }
  // Call it after the load threads are joined, as they add their sums only on leaving. Totals are
  // assigned, while problems are appended to those the figures already hold.
  void moveInto(SoakFigures& figures) {
    std::lock_guard lock(mutex_);
    for (auto& [name, operation] : operations_) figures.operations[name] = operation;
    figures.problems.insert(figures.problems.end(), problems_.begin(), problems_.end());
    if (count_ > problems_.size()) {
      figures.problems.push_back(fmt::format("... and {} more", count_ - problems_.size()));
    }
    problems_.clear();
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, OperationFigures> operations_;
  std::vector<std::string> problems_;
  std::size_t count_ = 0;
};

// What one key got in the load, for the platform's counts.
struct KeyTally {
  std::uint64_t logins = 0;
  std::uint64_t downloads = 0;
  // Downloads answered with the service's own error for a failed page; each must match one
  // PageFault of the platform.
  std::uint64_t failedDownloads = 0;
  // Rounds in which every transaction of the page was confirmed. Each implies one Updated call and
  // one more logged event at the platform.
  std::uint64_t fullConfirmations = 0;
  std::uint64_t uploads = 0;
};

// One key's connection to the service: requests in turn on one kept-alive connection, a new one
// when the service closed it.
class KeyClient {
 public:
  // Does not connect; the first exchange does, and so does the next one after the connection was
  // dropped.
  KeyClient(std::uint16_t port, int key) : port_(port), key_(key) {}

  // Sends the request and reads its one answer; nullopt when none came.
  std::optional<RawResponse> exchange(std::string_view method, const std::string& target,
                                      const std::string& headerLines, std::string_view body,
                                      std::string* requestId = nullptr) {
    // Key and sequence make the id unique within the load, where each key has a single client:
    // "k17-1", "k17-2". checkAccessLog relies on this to find each request exactly once.
    const std::string id = fmt::format("k{}-{}", key_, ++sequence_);
    // Set before anything is sent, so the caller can look for the request in the access log even
    // when no answer came.
    if (requestId) *requestId = id;
    const std::string text = WendalProcess::requestText(
        method, target, "X-Request-ID: " + id + "\r\n" + headerLines, body);
    try {
      if (!connection_) connection_ = std::make_unique<RawConnection>(port_, 30);
      connection_->send(text);
      if (auto answer = connection_->readResponse()) {
        // The service announced that it will close, so the connection is given up now; sending the
        // next request on it would look like an unanswered one.
        if (server::equalsIgnoreCase(answer->headers.get("Connection"), "close")) {
          connection_.reset();
        }
        return answer;
      }
    } catch (const std::exception&) {
    }
    // Not sent again: a request without its one answer is what the run looks for.
    connection_.reset();
    return std::nullopt;
  }

  std::uint64_t sent() const { return sequence_; }

 private:
  std::uint16_t port_;
  int key_;
  std::uint64_t sequence_ = 0;
  std::unique_ptr<RawConnection> connection_;
};

std::string bearerLine(const std::string& token) {
  return "Authorization: Bearer " + token + "\r\n";
}

std::string loginBody(int key) {
  return nlohmann::json{{"username", soakUser(key)},
                        {"password", soakPassword(key)},
                        {"key", {{"id", soakKeyId(key)}, {"version", "1.0"}}}}
      .dump();
}

// Events numbered 1 to count, all for the key's own lock. The radio id and serial must follow the
// platform's numbering, or its find-lock answer could not be tied to the key: key 17 sends 10017
// and 20017.
std::string eventsBody(int key, int count) {
  nlohmann::json events = nlohmann::json::array();
  for (int i = 1; i <= count; ++i) {
    events.push_back({{"id", i},
                      {"keyId", soakKeyId(key)},
                      {"type", 3},
                      {"rfId", 10000 + key},
                      {"serial", 20000 + key},
                      {"time", 1000 + i}});
  }
  return events.dump();
}

// The answer expected to eventsBody, compared byte by byte, so order and the final newline count.
// For two events it is [{"id":1},{"id":2}] and a newline.
std::string eventsAnswer(int count) {
  std::string text = "[";
  for (int i = 1; i <= count; ++i) text += fmt::format("{}{{\"id\":{}}}", i > 1 ? "," : "", i);
  return text + "]\n";
}

// Names a transaction the way the platform built it: for key 17 and index 2, lock "L2" and
// transaction "T17-2".
std::string confirmationBody(int key, int index) {
  return fmt::format(R"([{{"lockId":"L{}","transId":"T{}-{}"}}])", index, key, index);
}

// The page a key's download must deliver, by transaction id.
bool isKeysPage(const RawResponse& answer, int key) {
  // A body that is not JSON becomes a discarded value instead of an exception and fails the object
  // test. Since the ids contain the key's number, a page that belongs to another key is rejected
  // too.
  const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("transactions")) return false;
  const nlohmann::json& list = body["transactions"];
  if (!list.is_array() || list.size() != static_cast<std::size_t>(kSoakPageSize)) return false;
  for (int i = 0; i < kSoakPageSize; ++i) {
    if (list[static_cast<std::size_t>(i)].value("id", "") != fmt::format("T{}-{}", key, i)) {
      return false;
    }
  }
  return true;
}

// Tells no answer apart from a wrong one and cuts the body to 200 bytes, so that one large page
// does not swamp the report.
std::string describe(const std::string& what, int key, const std::optional<RawResponse>& answer) {
  if (!answer) return fmt::format("key {}: {}: no answer", key, what);
  return fmt::format("key {}: {}: {} {}", key, what, answer->status, answer->body.substr(0, 200));
}

// One key's load loop: login now and then, download, confirm each transaction, upload.
void loadKey(std::uint16_t port, int key, const SoakOptions& options, const std::atomic<bool>& stop,
             Findings& findings, KeyTally& tally, std::vector<std::string>& requestIds,
             std::vector<std::string>& tokens) {
  KeyClient client(port, key);
  OperationFigures login, download, confirm, upload;
  std::string token;
  const std::string events = eventsBody(key, options.eventsPerUpload);
  const std::string uploaded = eventsAnswer(options.eventsPerUpload);
  std::string id;
  // The flag is read only between rounds. A round that has begun is finished, so the last requests
  // still get their answers and enter the tally.
  for (std::uint64_t loop = 0; !stop; ++loop) {
    // Round 0 always logs in, so there is a token before the first download. With loginEvery 10
    // the next logins are in rounds 10 and 20; the value is a divisor and must not be 0.
    if (loop % static_cast<std::uint64_t>(options.loginEvery) == 0) {
      ++login.sent;
      const auto answer = client.exchange(
          "POST", "/wendal/v1/login", "Content-Type: application/json\r\n", loginBody(key), &id);
      // Recorded whether or not an answer came, since the access log must hold every request sent.
      requestIds.push_back(id);
      const nlohmann::json body =
          answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
      if (answer && answer->status == 200 && body.is_object() && body.contains("token") &&
          body["token"].is_string() &&
          body.value("userId", "") == fmt::format("soak-uid-{}", key)) {
        ++login.ok;
        ++tally.logins;
        token = body["token"].get<std::string>();
        tokens.push_back(token);
      } else {
        // The conditional picks the counter to raise: wrong when some answer came, unanswered when
        // none did.
        ++(answer ? login.wrong : login.unanswered);
        findings.problem(describe("login", key, answer));
        continue;
      }
    }
    const std::string bearer = bearerLine(token);

    ++download.sent;
    const auto page = client.exchange("GET", "/wendal/api/v1/transactions", bearer, "", &id);
    requestIds.push_back(id);
    bool delivered = false;
    if (page && page->status == 200 && isKeysPage(*page, key)) {
      ++download.ok;
      ++tally.downloads;
      delivered = true;
    } else if (page && page->status == 500 && page->body == "null\n") {
      // Status 500 with the body "null" is how the service reports a page the platform failed. It
      // is no problem by itself; checkPlatformCounts later demands exactly as many faults injected
      // for this key.
      ++download.platformFailed;
      ++tally.failedDownloads;
    } else {
      ++(page ? download.wrong : download.unanswered);
      findings.problem(describe("download", key, page));
    }

    // Only a delivered page is confirmed, one transaction per request. The upload further down
    // runs in every round that gets past the login, also after a failed download.
    if (delivered) {
      int confirmed = 0;
      for (int i = 0; i < kSoakPageSize; ++i) {
        ++confirm.sent;
        const auto answer = client.exchange("POST", "/wendal/api/v1/transactions",
                                            "Content-Type: application/json\r\n" + bearer,
                                            confirmationBody(key, i), &id);
        requestIds.push_back(id);
        if (answer && answer->status == 200 && answer->body == "true\n") {
          ++confirm.ok;
          ++confirmed;
        } else {
          ++(answer ? confirm.wrong : confirm.unanswered);
          findings.problem(describe("confirm", key, answer));
        }
      }
      // A page confirmed in part is left out, because the platform is expected to get its UPDATED
      // call only once all transactions are confirmed.
      if (confirmed == kSoakPageSize) ++tally.fullConfirmations;
    }

    ++upload.sent;
    const auto answer = client.exchange("POST", "/wendal/api/v1/events",
                                        "Content-Type: application/json\r\n" + bearer, events, &id);
    requestIds.push_back(id);
    if (answer && answer->status == 200 && answer->body == uploaded) {
      ++upload.ok;
      ++tally.uploads;
    } else {
      ++(answer ? upload.wrong : upload.unanswered);
      findings.problem(describe("upload", key, answer));
    }
  }
  findings.add("login", login);
  findings.add("download", download);
  findings.add("confirm", confirm);
  findings.add("upload", upload);
}

// One key in a kill round: download and confirm as fast as it can until the service is gone.
void downloadAndConfirmUntilKilled(std::uint16_t port, int key, const std::atomic<bool>& stop) {
  KeyClient client(port, key);
  // The session token is made here for the key instead of by a login, so a kill round spends its
  // whole time on downloads and confirmations, the calls that work on the cache files.
  const std::string bearer = bearerLine(wendal_test::sessionToken(soakKeyId(key)));
  while (!stop) {
    // Only the lack of an answer ends the loop. An error answer, such as that for an injected
    // fault, means the service is still alive.
    if (!client.exchange("GET", "/wendal/api/v1/transactions", bearer, "")) return;
    for (int i = 0; i < kSoakPageSize && !stop; ++i) {
      if (!client.exchange("POST", "/wendal/api/v1/transactions",
                           "Content-Type: application/json\r\n" + bearer,
                           confirmationBody(key, i))) {
        return;
      }
    }
  }
}

// Finds the line starting with `name` and reads the number behind it: stol skips the blanks and
// stops at the unit, so "VmRSS:   51200 kB" gives 51200.
std::optional<long> statusField(const std::string& status, std::string_view name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return std::nullopt;
}

// Gives nullopt when the process is gone: its status file cannot be opened, or, for one that has
// ended but is not yet waited for, has no VmRSS line. runSoak takes that as the end of the load.
std::optional<ResourceSample> sampleOf(pid_t pid, double seconds) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string status((std::istreambuf_iterator<char>(in)), {});
  const auto rss = statusField(status, "VmRSS:");
  const auto threads = statusField(status, "Threads:");
  if (!rss || !threads) return std::nullopt;
  std::error_code error;
  std::size_t fds = 0;
  // Each entry of the fd directory is one open descriptor. The error_code forms are used because
  // the process may vanish during the listing, which then ends the count instead of throwing.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++fds;
  }
  return ResourceSample{seconds, static_cast<double>(*rss), static_cast<double>(fds),
                        static_cast<double>(*threads)};
}

// The mean of the samples whose time lies in (from, to].
ResourceSample meanOf(const std::vector<ResourceSample>& samples, double from, double to) {
  ResourceSample mean;
  int count = 0;
  for (const ResourceSample& sample : samples) {
    // The lower bound is excluded and the upper included, so windows that meet share no sample.
    if (sample.seconds <= from || sample.seconds > to) continue;
    mean.rssKb += sample.rssKb;
    mean.fds += sample.fds;
    mean.threads += sample.threads;
    ++count;
  }
  // A window without samples must not divide by zero.
  if (count > 0) {
    mean.rssKb /= count;
    mean.fds /= count;
    mean.threads /= count;
  }
  mean.seconds = to;
  return mean;
}

// The exact text the service writes for these entries.
std::string cacheText(const std::vector<std::pair<std::string, std::string>>& entries) {
  // One blank of indent per level, lockId before transId, and no newline after the closing
  // bracket. The strings go through the JSON library for their quoting.
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += "\n {\n  \"lockId\": " + nlohmann::json(entries[i].first).dump() +
            ",\n  \"transId\": " + nlohmann::json(entries[i].second).dump() + "\n }";
    if (i + 1 < entries.size()) text += ",";
  }
  return text + "\n]";
}

// Whether `content` is a whole cache file of key `name`: the exact text of a non-empty, ordered
// part of the key's page.
std::string cacheFileProblem(const std::string& name, const std::string& content, int keys) {
  int key = -1;
  if (name.starts_with("soak-key-")) {
    try {
      // Skips the 9 characters of "soak-key-". stoi stops at the first character that is no digit,
      // so the name is checked once more below.
      key = std::stoi(name.substr(9));
    } catch (const std::exception&) {
    }
  }
  // Building the name again from the number rejects spellings stoi lets through: "soak-key-07"
  // gives 7, whose name is "soak-key-7".
  if (key < 0 || key >= keys || soakKeyId(key) != name) return "a file of no key";
  const nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false);
  // A file cut off in the middle, or an empty one, does not parse and ends here. An empty array is
  // refused as well: a cache file has to hold at least one confirmation.
  if (!parsed.is_array() || parsed.empty()) return "not a JSON array of entries";
  std::vector<std::pair<std::string, std::string>> entries;
  // Moves only forward across all entries, which enforces order and forbids duplicates. L0 then L2
  // passes, as `next` goes to 1 and then 3; L2 then L0 fails, because the search for L0 starts at
  // 3.
  int next = 0;
  for (const nlohmann::json& entry : parsed) {
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("lockId") ||
        !entry.contains("transId") || !entry["lockId"].is_string() ||
        !entry["transId"].is_string()) {
      return "an entry that is not a confirmation";
    }
    entries.emplace_back(entry["lockId"].get<std::string>(), entry["transId"].get<std::string>());
    bool found = false;
    for (; next < kSoakPageSize && !found; ++next) {
      found =
          entries.back() == std::pair(fmt::format("L{}", next), fmt::format("T{}-{}", key, next));
    }
    if (!found) return "an entry not of the key's page, or out of order";
  }
  // Writes the parsed entries out again and compares the bytes, which catches what a parser
  // forgives: other blanks, swapped fields or a trailing newline.
  if (content != cacheText(entries)) return "not the text the service writes";
  return {};
}

std::string readText(const fs::path& path) {
  // A file that cannot be opened reads as empty text, which cacheFileProblem then reports.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Checks every file in the cache directory; a line for each bad one.
void checkCacheFiles(const std::string& directory, int keys, SoakFigures& figures,
                     const std::string& when, bool countTemporary) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    // A kill in the middle of a write can leave such a file behind, so it is no error and has no
    // part in correct(). It is counted only on the check straight after a kill; the check after
    // the restart passes false, so the same file is not counted twice there.
    if (name.starts_with(kTemporaryPrefix)) {
      if (countTemporary) ++figures.temporaryFiles;
      continue;
    }
    ++figures.cacheFilesChecked;
    const std::string problem = cacheFileProblem(name, readText(entry.path()), keys);
    if (!problem.empty()) {
      ++figures.cacheFilesBad;
      figures.problems.push_back(when + ": cache file " + name + ": " + problem);
    }
  }
  // A directory that cannot be opened gives an empty loop; without this line that would look like
  // a run with no bad files.
  if (error) figures.problems.push_back(when + ": cannot list " + directory);
}

void copyOutput(const WendalProcess& wendal, const std::string& directory,
                const std::string& name) {
  // Without an output directory nothing is kept. Copying is best effort: a failure lands in
  // `error` and does not change the verdict.
  if (directory.empty()) return;
  std::error_code error;
  fs::create_directories(directory, error);
  fs::copy_file(fs::path(wendal.dir()) / "stdout.txt", fs::path(directory) / (name + ".stdout"),
                fs::copy_options::overwrite_existing, error);
  fs::copy_file(fs::path(wendal.dir()) / "stderr.txt", fs::path(directory) / (name + ".stderr"),
                fs::copy_options::overwrite_existing, error);
}

// Compares the platform's counts of every key with what the keys' answers imply.
void checkPlatformCounts(const SoakPlatform& platform, const std::vector<KeyTally>& tallies,
                         const SoakOptions& options, SoakFigures& figures) {
  const std::uint64_t events = static_cast<std::uint64_t>(options.eventsPerUpload);
  // Starts at -1, for which everything expected stays 0, so a single unknown or refused call
  // already shows as a difference.
  for (int key = -1; key < options.keys; ++key) {
    const SoakCounts counts = platform.counts(key);
    SoakCounts expected{};
    if (key >= 0) {
      // The tally is turned into calls per kind. With 2 events per upload, 10 uploads and 9 full
      // confirmations, the platform must have counted 20 FindLock calls and 20 + 10 + 9 = 39
      // LogEvent calls.
      const KeyTally& tally = tallies[static_cast<std::size_t>(key)];
      const auto set = [&](SoakCall call, std::uint64_t value) {
        expected[static_cast<std::size_t>(call)] = value;
      };
      set(SoakCall::Login, tally.logins);
      set(SoakCall::Keyholder, tally.logins);
      set(SoakCall::GetKey, tally.logins);
      set(SoakCall::MaxEnd, tally.downloads + tally.failedDownloads);
      set(SoakCall::Page, tally.downloads);
      set(SoakCall::PageFault, tally.failedDownloads);
      set(SoakCall::Pending, tally.downloads);
      set(SoakCall::Updated, tally.fullConfirmations);
      set(SoakCall::FindLock, tally.uploads * events);
      set(SoakCall::LockState, tally.uploads * events);
      set(SoakCall::LastChange, tally.uploads * events);
      // Each event, each upload's notification and each complete download's notification.
      set(SoakCall::LogEvent, tally.uploads * events + tally.uploads + tally.fullConfirmations);
      // Taken from the answers the keys saw, not from the platform's counters. checkErrorRecords
      // needs this sum, so it has to run after this function.
      figures.injectedFaults += tally.failedDownloads;
    }
    for (std::size_t call = 0; call < counts.size(); ++call) {
      figures.platformCalls += counts[call];
      figures.platformCallsExpected += expected[call];
      // Compared per key and kind, since the two totals alone would still agree if one key had a
      // call too many and another a call too few.
      if (counts[call] != expected[call]) {
        figures.problems.push_back(fmt::format(
            "key {}: the platform counted {} {} calls, the "
            "answers imply {}",
            key, counts[call], soakCallName(static_cast<SoakCall>(call)), expected[call]));
      }
    }
  }
}

// Every request id once in the access log; nothing else logged as a problem.
void checkAccessLog(const WendalProcess& wendal, const std::vector<std::vector<std::string>>& ids,
                    SoakFigures& figures) {
  std::unordered_map<std::string, std::uint32_t> logged;
  std::istringstream lines(wendal.standardOutput());
  for (std::string line; std::getline(lines, line);) {
    // Other lines of the output are no access records and are skipped before the costlier parsing.
    if (!line.starts_with("{\"time\"")) continue;
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) ++logged[record.value("id", "")];
  }
  for (const auto& keyIds : ids) {
    for (const std::string& id : keyIds) {
      ++figures.requests;
      const auto found = logged.find(id);
      // An id that is absent from the log counts as 0 times, so each request falls into exactly
      // one of the three counters.
      const std::uint32_t times = found == logged.end() ? 0 : found->second;
      if (times == 1) {
        ++figures.loggedOnce;
      } else if (times == 0) {
        ++figures.notLogged;
      } else {
        ++figures.loggedTwice;
      }
    }
  }
  // One line for the whole log: a log that failed altogether would otherwise add a line for every
  // request of the run.
  if (figures.notLogged + figures.loggedTwice > 0) {
    figures.problems.push_back(fmt::format("access log: {} requests not logged, {} logged twice",
                                           figures.notLogged, figures.loggedTwice));
  }
}

// Error and warning records: only those of the injected faults may be there.
void checkErrorRecords(const WendalProcess& wendal, SoakFigures& figures) {
  std::size_t other = 0;
  for (const nlohmann::json& record : wendal.errorRecords()) {
    const std::string level = record.value("level", "");
    if (level != "error" && level != "warn" && level != "fatal" && level != "panic") continue;
    ++figures.errorRecords;
    const std::string message = record.value("message", "");
    // An injected fault leaves two records: one quoting the 502 answer to the page call and one
    // saying that the transactions could not be retrieved. A 502 for another path is not accepted
    // here.
    const bool injected =
        (message.starts_with("Response to [") &&
         message.find("/orvanservice/transaction/for/softkey/id/") != std::string::npos &&
         message.find("502 Bad Gateway") != std::string::npos) ||
        message.starts_with("Could not retrieve transactions. [");
    if (injected) {
      ++figures.errorRecordsOfFaults;
    } else if (++other <= 10) {
      figures.problems.push_back("a record the platform did not cause: " + message);
    }
  }
  // Both directions count: 5 faults need exactly 10 records, so a fault that was logged only once
  // is reported too.
  if (figures.errorRecordsOfFaults != 2 * figures.injectedFaults) {
    figures.problems.push_back(fmt::format("{} records of {} injected faults, 2 each expected",
                                           figures.errorRecordsOfFaults, figures.injectedFaults));
  }
}

void say(const SoakOptions& options, const std::string& line) {
  // endl flushes, so progress appears at once even when the stream is a file or a pipe. A null
  // stream keeps the run silent.
  if (options.progress) *options.progress << line << std::endl;
}

}  // namespace

double SoakFigures::rssGrowth() const {
  // A fraction, not a percentage: from 100000 kB to 104000 kB is 0.04. A first mean of 0 gives 0
  // instead of a division by zero.
  return firstMinute.rssKb > 0 ? secondMinute.rssKb / firstMinute.rssKb - 1 : 0;
}

double SoakFigures::fdGrowth() const {
  return firstMinute.fds > 0 ? secondMinute.fds / firstMinute.fds - 1 : 0;
}

bool SoakFigures::correct() const {
  // Any line in `problems` makes the run incorrect, so a check need only append one to fail the
  // run; the counters are tested besides.
  return problems.empty() && secretsFound.empty() && cacheFilesBad == 0 && notLogged == 0 &&
         loggedTwice == 0 && platformCalls == platformCallsExpected;
}

bool SoakFigures::flat() const {
  // Allows growth of up to 5 % inclusive. Shrinking gives a negative value and passes, and the
  // number of threads is reported but not judged.
  return rssGrowth() <= 0.05 && fdGrowth() <= 0.05;
}

std::string SoakFigures::report() const {
  std::string text = fmt::format("load: {:.0f} s\n", seconds);
  for (const auto& [name, operation] : operations) {
    text += fmt::format(
        "  {:<9} sent {:>8}  ok {:>8}  platform failures {:>6}  wrong {:>4}  unanswered {:>4}\n",
        name, operation.sent, operation.ok, operation.platformFailed, operation.wrong,
        operation.unanswered);
  }
  text +=
      fmt::format("  requests {} ({:.0f}/s): logged once {}, not logged {}, twice {}\n", requests,
                  seconds > 0 ? requests / seconds : 0.0, loggedOnce, notLogged, loggedTwice);
  text += fmt::format("  platform calls {} (implied by the answers: {}), injected faults {}\n",
                      platformCalls, platformCallsExpected, injectedFaults);
  text += fmt::format("  error and warning records {} (of the injected faults: {})\n", errorRecords,
                      errorRecordsOfFaults);
  text += fmt::format(
      "  resident memory {:.0f} kB -> {:.0f} kB ({:+.1f} %), descriptors {:.0f} -> {:.0f} "
      "({:+.1f} %), threads {:.0f} -> {:.0f}\n",
      firstMinute.rssKb, secondMinute.rssKb, 100 * rssGrowth(), firstMinute.fds, secondMinute.fds,
      100 * fdGrowth(), firstMinute.threads, secondMinute.threads);
  text += fmt::format(
      "kills: {}; cache files checked {}, bad {}, temporary files left {}; keys served after the "
      "last restart {}\n",
      kills, cacheFilesChecked, cacheFilesBad, temporaryFiles, keysServedAfterRestart);
  text += fmt::format("secrets written: {}\n", secretsFound.size());
  for (const std::string& secret : secretsFound) text += "  " + secret + "\n";
  text += fmt::format("problems: {}\n", problems.size());
  for (const std::string& problem : problems) text += "  " + problem + "\n";
  text += fmt::format("verdict: {}, {}\n", correct() ? "correct" : "NOT CORRECT",
                      flat() ? "flat" : "NOT FLAT");
  return text;
}

SoakFigures runSoak(const SoakOptions& options) {
  SoakFigures figures;
  // Constructed before the service, because the configuration needs its port, and so destroyed
  // after it: the platform is still there while the service is being torn down.
  SoakPlatform platform(options.keys, options.faultEvery, kServiceUser, kServicePassword);
  WendalProcess wendal;
  WendalConfig config;
  config.platformUrl = platform.url();
  config.poolMax = options.poolMax;
  config.poolTimeout = "10s";
  config.logStateEvents = true;
  config.orvandUsername = kServiceUser;
  config.orvandPassword = kServicePassword;
  fs::create_directories(wendal.dataDir());
  if (!wendal.start(config)) {
    figures.problems.push_back("the service did not start");
    return figures;
  }
  say(options, fmt::format("vorl-wendal {} on port {}, {} keys for {} s", wendal.pid(),
                           wendal.port(), options.keys, options.duration.count()));

  // ---- Load ------------------------------------------------------------------------------------
  Findings findings;
  std::atomic<bool> stop{false};
  // Sized in advance, one slot per key. The threads keep references to their slots, so these
  // vectors must not grow while the load runs; with separate slots they need no lock.
  std::vector<KeyTally> tallies(static_cast<std::size_t>(options.keys));
  std::vector<std::vector<std::string>> requestIds(static_cast<std::size_t>(options.keys));
  std::vector<std::vector<std::string>> tokens(static_cast<std::size_t>(options.keys));
  const auto started = Clock::now();
  std::vector<std::thread> keys;
  for (int key = 0; key < options.keys; ++key) {
    const auto index = static_cast<std::size_t>(key);
    // `key` and `index` are copied, since the loop moves on while the thread starts. The rest is
    // captured by reference and outlives the threads, which are joined below.
    keys.emplace_back([&, key, index] {
      loadKey(wendal.port(), key, options, stop, findings, tallies[index], requestIds[index],
              tokens[index]);
    });
  }
  const double duration = static_cast<double>(options.duration.count());
  for (int second = 1; second <= options.duration.count(); ++second) {
    // Each wake-up is reckoned from the common start, so the time spent sampling does not add up
    // over the run.
    std::this_thread::sleep_until(started + std::chrono::seconds(second));
    const double at = std::chrono::duration<double>(Clock::now() - started).count();
    if (const auto sample = sampleOf(wendal.pid(), at)) {
      figures.samples.push_back(*sample);
      if (second % 10 == 0) {
        say(options, fmt::format("  {:>4.0f} s  rss {:.0f} kB  fds {:.0f}  threads {:.0f}", at,
                                 sample->rssKb, sample->fds, sample->threads));
      }
    } else {
      figures.problems.push_back(fmt::format("the service is gone after {:.0f} s", at));
      break;
    }
  }
  // Flag first, then join. Only after the joins are the tallies and request ids complete and
  // readable without a lock, and only then has every thread added its sums to the findings.
  stop = true;
  for (std::thread& key : keys) key.join();
  figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  findings.moveInto(figures);
  // Despite their names the two windows are shares of the duration: for 120 s they are (48, 60]
  // and (108, 121]. The first starts late enough to leave out the growth of the start-up.
  figures.firstMinute = meanOf(figures.samples, 0.4 * duration, 0.5 * duration);
  // The extra second lets in the last sample, which is taken just after the planned end, at
  // 120.001 s for example.
  figures.secondMinute = meanOf(figures.samples, 0.9 * duration, duration + 1);

  checkPlatformCounts(platform, tallies, options, figures);
  checkAccessLog(wendal, requestIds, figures);
  checkErrorRecords(wendal, figures);
  // The token, cookie and password entries are the prefixes common to all keys, so one search
  // covers every key. The base64 entry is the form in which the credentials travel in the
  // Authorization header.
  std::vector<std::string> secrets{
      std::string(wendal_test::kTestSecret),
      kServicePassword,
      text::base64Encode(std::string(kServiceUser) + ":" + kServicePassword),
      kSoakTokenPrefix,
      kSoakCookiePrefix,
      kSoakPasswordPrefix,
      kSessionTokenStart};
  figures.secretsFound = secretsIn(wendal.standardOutput() + wendal.standardError(), secrets);
  copyOutput(wendal, options.outputDir, "load");
  say(options, "load done");

  // ---- Kills -----------------------------------------------------------------------------------
  for (int round = 1; round <= options.kills; ++round) {
    std::atomic<bool> killed{false};
    std::vector<std::thread> crowd;
    for (int key = 0; key < options.keys; ++key) {
      crowd.emplace_back([&, key] { downloadAndConfirmUntilKilled(wendal.port(), key, killed); });
    }
    // Gives the crowd time to get going, so that the kill falls among running downloads and
    // confirmations.
    std::this_thread::sleep_for(options.killAfter);
    // The kill comes before the flag: set the other way round, the threads could stop by
    // themselves and the process would die idle, with no write to interrupt.
    wendal.kill();
    killed = true;
    ++figures.kills;
    for (std::thread& key : crowd) key.join();
    // Looks at the files exactly as the kill left them, before the restarted service can touch
    // them; the second check below covers what the start made of them.
    checkCacheFiles(wendal.cacheDir(), options.keys, figures, fmt::format("kill {}", round), true);
    copyOutput(wendal, options.outputDir, fmt::format("kill-{}", round));
    if (!wendal.start(config)) {
      figures.problems.push_back(fmt::format("kill {}: the service did not start again", round));
      return figures;
    }
    checkCacheFiles(wendal.cacheDir(), options.keys, figures, fmt::format("restart {}", round),
                    false);
    say(options, fmt::format("kill {} done", round));
  }

  // After the last restart every key downloads and confirms its whole page once more.
  std::atomic<std::uint64_t> served{0};
  // The platform goes on failing pages in this pass, so a key that meets a fault is counted here
  // and not as lost.
  std::atomic<std::uint64_t> failedByThePlatform{0};
  std::vector<std::thread> last;
  for (int key = 0; key < options.keys; ++key) {
    last.emplace_back([&, key] {
      KeyClient client(wendal.port(), key);
      const std::string bearer = bearerLine(wendal_test::sessionToken(soakKeyId(key)));
      const auto page = client.exchange("GET", "/wendal/api/v1/transactions", bearer, "");
      if (page && page->status == 500 && page->body == "null\n") {
        ++failedByThePlatform;
        return;
      }
      // No answer or a wrong page leaves this false and skips the confirmations; the first
      // confirmation refused ends the loop. Only a key with its whole page confirmed counts as
      // served.
      bool confirmed = page && isKeysPage(*page, key);
      for (int i = 0; i < kSoakPageSize && confirmed; ++i) {
        const auto answer = client.exchange("POST", "/wendal/api/v1/transactions",
                                            "Content-Type: application/json\r\n" + bearer,
                                            confirmationBody(key, i));
        confirmed = answer && answer->body == "true\n";
      }
      if (confirmed) ++served;
    });
  }
  for (std::thread& key : last) key.join();
  figures.keysServedAfterRestart = served;
  // Every key must end in one of the two counts. With 200 keys, one page each and a fault every 50
  // pages, that is 196 served and 4 failed.
  if (served + failedByThePlatform != static_cast<std::uint64_t>(options.keys)) {
    figures.problems.push_back(fmt::format(
        "after the last restart {} keys were served and {} failed by the platform, of {}",
        served.load(), failedByThePlatform.load(), options.keys));
  }
  copyOutput(wendal, options.outputDir, "after-kills");
  return figures;
}

}  // namespace faults
