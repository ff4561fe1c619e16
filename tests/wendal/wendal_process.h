#pragma once

// Runs the real vorl-wendal for end-to-end tests.
//
//   fakes::FakePlatform platform;
//   wendal_test::WendalProcess wendal;
//   wendal_test::WendalConfig config;
//   config.platformUrl = platform.url();
//   config.logStateEvents = true;
//   ASSERT_TRUE(wendal.start(config));            // listens on a free port, answers ping
//   auto answer = wendal.get("/wendal/api/v1/transactions",
//                            wendal_test::bearer(wendal_test::sessionToken("key-1")));
//   EXPECT_EQ(answer.status, 200);
//
// Each WendalProcess has its own temporary directory (the working directory of the program, with
// its configuration file, its standard output and standard error in files, and the default
// data-dir). The destructor kills the program by its pid, prints both streams when the test has
// failed, and removes the directory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "core/server/test_client.h"
#include "tests/support/child_process.h"
#include "tests/wendal/test_tokens.h"

namespace wendal_test {

using server::testing::RawConnection;
using server::testing::RawResponse;

// Path of the program under test.
inline constexpr const char* kWendalBinary = VORL_WENDAL_BIN;

// The settings a test run writes into the configuration file; everything else is left out.
struct WendalConfig {
  std::string platformUrl;  // url of both pools: the fake platform's url()
  std::string listen = "127.0.0.1:0";
  std::string secret = std::string(kTestSecret);
  std::string jwtDuration = "1h";
  std::string scheduleGrace = "1h";
  std::string dataDir;  // empty: "data" in the run directory
  bool logStateEvents = false;
  std::string handleKeySwop = "auto";
  bool hashPassword = false;
  bool updateOnCommsError = false;
  std::string orvandUsername = "service-user";
  std::string orvandPassword = "service-password";
  std::string plainUsername = "login-user";
  std::string plainPassword = "login-password";
  int poolMax = 4;
  std::string poolTimeout = "10s";
  // Further keys of section application, written as they are: {"body-limit", "1000"}.
  std::vector<std::pair<std::string, std::string>> application;

  // The YAML text; `defaultDataDir` stands in for an empty dataDir.
  std::string yaml(const std::string& defaultDataDir) const;
};

class WendalProcess {
 public:
  WendalProcess();
  // Kills the program (by its pid) if it still runs, prints its output when the test failed and
  // removes the run directory.
  ~WendalProcess();
  WendalProcess(const WendalProcess&) = delete;
  WendalProcess& operator=(const WendalProcess&) = delete;

  // ---- Files ----------------------------------------------------------------------------------

  // The run directory: the program's working directory.
  const std::string& dir() const { return dir_; }
  // The default data-dir ("<dir>/data") and the cache directory below it.
  std::string dataDir() const { return dir_ + "/data"; }
  std::string cacheDir() const { return dataDir() + "/transactions"; }
  // Writes `content` to `name` in the run directory; returns its path.
  std::string writeFile(const std::string& name, std::string_view content) const;
  // Writes the configuration to "config.yaml"; returns its path.
  std::string writeConfig(const WendalConfig& config) const;

  // ---- Running --------------------------------------------------------------------------------

  // Writes the configuration and starts the program with "-config <file> -format json" and
  // `extraArguments` (later options win), then waits until it serves: the start line has named
  // its port and ping answers 200. On failure it records a test failure and returns false.
  bool start(const WendalConfig& config, std::vector<std::string> extraArguments = {});
  // Starts the program with exactly `arguments` (after the program name) and returns at once.
  void launch(const std::vector<std::string>& arguments);
  // From the next launch on, the program's standard output and standard error are pipes, and it
  // starts with SIGPIPE at its default action; a thread copies both pipes into the usual files (so
  // the output readers below work as before) until closeOutputPipes().
  void useOutputPipes() { outputPipes_ = true; }
  // Stops the copying and closes the pipes' read ends: from then on the program writes into pipes
  // that nobody reads. Nothing happens when no pipe is open.
  void closeOutputPipes();
  // Waits for the start line and the first ping answer; false (with a test failure) when the
  // program ended or the deadline passed first.
  bool waitUntilServing(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Waits until the program ends and gives its exit status (128 + the signal when a signal ended
  // it); nullopt (with a test failure) when the deadline passed first.
  std::optional<int> waitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Runs the program with `arguments` to its end and gives its exit status.
  std::optional<int> run(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20));
  bool running();
  // Runs the launches that follow under an address-space limit of `kibibytes` (the shell's ulimit
  // -v, set in the program's own process just before it runs, which keeps its pid); nullopt: no
  // limit of its own, as by default.
  void limitAddressSpace(std::optional<std::uint64_t> kibibytes) { addressSpaceKiB_ = kibibytes; }
  // Runs the launches that follow with at most `count` open descriptors (soft and hard limit).
  void limitDescriptors(std::optional<unsigned> count) { descriptors_ = count; }
  // Sends `signal` to the program.
  void signal(int signal);
  // Ends the program with SIGKILL and reaps it.
  void kill();

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The port the start line named.
  std::uint16_t port() const { return port_; }

  // ---- Output ---------------------------------------------------------------------------------

  std::string standardOutput() const;
  std::string standardError() const;
  std::vector<std::string> outputLines() const;
  std::vector<std::string> errorLines() const;
  // The lines of standard error that are JSON objects (the log records with -format json).
  std::vector<nlohmann::json> errorRecords() const;
  // The lines of standard output that are JSON objects (access log and framework records).
  std::vector<nlohmann::json> outputRecords() const;
  // Waits until `done` holds for the whole standard output (or standard error); false when the
  // deadline passed first.
  bool waitForOutput(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  bool waitForError(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // Waits until standard output holds at least `count` lines containing `text`.
  bool waitForOutputLines(std::string_view text, std::size_t count = 1,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

  // ---- HTTP -----------------------------------------------------------------------------------

  // One request on a fresh connection. `headerLines` are complete lines ("Name: value\r\n"); a
  // body gets its Content-Length (POST and PUT always do). A missing answer fails the test and
  // gives status 0.
  RawResponse request(std::string_view method, std::string_view target,
                      std::string_view headerLines = "", std::string_view body = "") const;
  RawResponse get(std::string_view target, std::string_view headerLines = "") const {
    return request("GET", target, headerLines);
  }
  // A POST with "Content-Type: application/json".
  RawResponse postJson(std::string_view target, std::string_view body,
                       std::string_view headerLines = "") const;
  // The request text that request() sends: Host 127.0.0.1 and, unless `headerLines` has one,
  // User-Agent wendal-e2e.
  static std::string requestText(std::string_view method, std::string_view target,
                                 std::string_view headerLines, std::string_view body);

 private:
  std::string dir_;
  bool outputPipes_ = false;
  std::unique_ptr<launcher::ChildProcess> child_;  // the last one launched
  std::uint16_t port_ = 0;
  std::optional<std::uint64_t> addressSpaceKiB_;
  std::optional<unsigned> descriptors_;
};

// Splits `text` into lines (without their line breaks; a last line without one counts).
std::vector<std::string> splitLines(const std::string& text);

}  // namespace wendal_test
