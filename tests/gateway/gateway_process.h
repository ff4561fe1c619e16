#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Runs the real gateway binary as a child process for end-to-end tests: a clean environment,
// standard output and standard error captured in files, and the child always ended by its pid.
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

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freeLoopbackPort();

// Where the child's standard output and standard error go: files that the accessors below read,
// or pipes whose read ends the test holds (and reads nothing from) until it closes them.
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

  pid_t pid() const { return pid_; }

  // The exit status once the child has ended (128 + n for a signal n), or nullopt when it still
  // runs at the deadline.
  std::optional<int> waitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Ends the child with SIGKILL and reaps it.
  void kill();

  // With Capture::Pipes: closes the read end of the child's STDOUT_FILENO or STDERR_FILENO, as a
  // log reader that goes away does; the child's later writes there find no reader.
  void closePipeReader(int childFd);

  // With Capture::Pipes these are empty: nothing is read from the pipes.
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
  pid_t pid_ = -1;
  int outReader_ = -1;  // read ends of the pipes (Capture::Pipes), -1 once closed
  int errReader_ = -1;
  std::optional<int> status_;
};

}  // namespace gateway_e2e
