#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

// Runs the real gateway binary as a child process for end-to-end tests: a clean environment,
// standard output and standard error captured in files, and the child always ended by its pid.
// The fixture (e2e_fixture.h) reads the listener's port back from the child.
namespace gateway_e2e {

// A directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` in the directory and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Where the child's standard output and standard error go: files that the accessors below read,
// or pipes that are copied into those files until closeOutputPipes().
enum class Capture { Files, Pipes };

class GatewayProcess {
 public:
  // Starts `binary` with `arguments` and exactly the variables of `environment` (plus PATH).
  GatewayProcess(std::string binary, std::vector<std::string> arguments,
                 std::map<std::string, std::string> environment = {},
                 Capture capture = Capture::Files);
  // Kills the child by its pid if it still runs.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  pid_t pid() const { return child_->pid(); }

  // The exit status once the child has ended (128 + n for a signal n), or nullopt when it still
  // runs at the deadline.
  std::optional<int> waitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Ends the child with SIGKILL and reaps it.
  void kill();

  // With Capture::Pipes: closes the read ends of both pipes, as a log reader that goes away does;
  // the child's later writes there find no reader.
  void closeOutputPipes();

  // With Capture::Pipes these hold what was copied before closeOutputPipes().
  std::string standardOutput() const;
  std::string standardError() const;
  // Standard error's lines that are JSON records.
  std::vector<nlohmann::json> records() const;
  // Whether a record with `message` arrived before the deadline.
  bool waitForRecord(std::string_view message,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // The first record whose message is `message`, or null.
  nlohmann::json record(std::string_view message) const;

 private:
  TempDir output_;
  std::unique_ptr<launcher::ChildProcess> child_;
};

}  // namespace gateway_e2e
