#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Starts a program as a child process for tests and benchmarks, the same way each time: standard
// input from /dev/null, standard output and standard error to /dev/null, to files or to pipes, no
// descriptor of this process beyond those three, SIGPIPE at its default action and no signal
// blocked, as from a shell. The child is ended by its pid, never by name.
//
//   launcher::Options options;
//   options.program = "/usr/bin/orvan-vezo";
//   options.arguments = {"-config", path};
//   options.environment = {{"PATH", "/usr/bin:/bin"}};
//   options.output = launcher::Output::Files;
//   options.outputFile = dir + "/stdout";
//   options.errorFile = dir + "/stderr";
//   launcher::ChildProcess child(options);
//   ...
//   EXPECT_EQ(child.waitForExit(std::chrono::seconds(20)), 0);
namespace launcher {

// Where the child's standard output and standard error go.
enum class Output {
  Discard,  // /dev/null
  Files,    // outputFile and errorFile, created or emptied
  // Pipes that a thread of the ChildProcess copies into outputFile and errorFile until
  // closePipes(): a reader that can go away while the child still writes.
  Pipes,
};

struct Options {
  std::string program;                 // a path, or with searchPath a name looked up in PATH
  std::vector<std::string> arguments;  // after the program name
  bool searchPath = false;
  // Exactly these variables; nullopt: the environment of this process.
  std::optional<std::map<std::string, std::string>> environment;
  std::string workingDirectory;  // empty: the one of this process
  Output output = Output::Discard;
  std::string outputFile;
  std::string errorFile;
  // Limits the shell sets on itself just before it becomes the program (ulimit -v in KiB,
  // ulimit -n for soft and hard limit), so the program keeps the child's pid.
  std::optional<std::uint64_t> addressSpaceKiB;
  std::optional<unsigned> descriptors;
};

class ChildProcess {
 public:
  // Starts the child; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const Options& options);
  // Kills the child if it still runs, reaps it and closes the pipes.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child still runs; reaps it once it has ended.
  bool running();
  // The exit status once the child has ended and was reaped: its code, or 128 + the signal that
  // ended it.
  std::optional<int> exitStatus() const { return status_; }
  // Waits until the child ends and gives its exit status; nullopt when it still runs at the
  // deadline.
  std::optional<int> waitForExit(std::chrono::milliseconds deadline);
  // Sends `signal` to the child while it has not been reaped.
  void signal(int signal);
  // Ends the child with SIGKILL and reaps it.
  void kill();
  // With Output::Pipes: copies what is still in the pipes, stops copying and closes their read
  // ends, as a log reader that goes away; the child's later writes there find no reader. Nothing
  // happens otherwise or a second time.
  void closePipes();

 private:
  class PipeCopier;

  void reaped(int raw);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<PipeCopier> copier_;
};

}  // namespace launcher
