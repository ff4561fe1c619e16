#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace launcher {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

const char* pathOrNull(const std::string& path) {
  return path.empty() ? "/dev/null" : path.c_str();
}

// Appends everything readable on `from` to `to` without waiting; false once `from` has ended.
bool copyAvailable(int from, int to) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) break;  // a lost copy only shortens the file
      done += written;
    }
  }
}

// The file actions and attributes of one spawn, released however the spawn ends.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// A pipe with both ends close-on-exec (the child gets only the write end it dups), closed here
// unless taken.
struct Pipe {
  Pipe() {
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
  }
  ~Pipe() {
    for (const int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The read end, from now on the caller's to close.
  int takeReader() {
    const int reader = ends[0];
    ends[0] = -1;
    return reader;
  }

  int ends[2] = {-1, -1};
};

}  // namespace

// Copies the child's two output pipes into their files on a thread of its own until it is
// destroyed; then it takes what is left in the pipes and closes their read ends.
class ChildProcess::PipeCopier {
 public:
  PipeCopier(int outputPipe, int errorPipe, const std::string& outputPath,
             const std::string& errorPath)
      : streams_{Stream{outputPipe, openFile(outputPath)}, Stream{errorPipe, openFile(errorPath)}} {
    for (const Stream& stream : streams_) {
      ::fcntl(stream.pipe, F_SETFL, ::fcntl(stream.pipe, F_GETFL) | O_NONBLOCK);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~PipeCopier() {
    stopping_ = true;
    thread_.join();
    for (Stream& stream : streams_) {
      if (stream.open) copyAvailable(stream.pipe, stream.file);
      ::close(stream.pipe);
      if (stream.file >= 0) ::close(stream.file);
    }
  }
  PipeCopier(const PipeCopier&) = delete;
  PipeCopier& operator=(const PipeCopier&) = delete;

 private:
  struct Stream {
    int pipe;  // read end, non-blocking
    int file;
    bool open = true;
  };

  static int openFile(const std::string& path) {
    return ::open(pathOrNull(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  void run() {
    while (!stopping_ && (streams_[0].open || streams_[1].open)) {
      pollfd fds[2];
      for (std::size_t i = 0; i < 2; ++i) {
        fds[i] = pollfd{streams_[i].open ? streams_[i].pipe : -1, POLLIN, 0};
      }
      if (::poll(fds, 2, static_cast<int>(kPollInterval.count())) < 0 && errno != EINTR) return;
      for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].revents != 0) {
          streams_[i].open = copyAvailable(streams_[i].pipe, streams_[i].file);
        }
      }
    }
  }

  Stream streams_[2];
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

ChildProcess::ChildProcess(const Options& options) {
  std::vector<std::string> argv{options.program};
  std::string path = options.program;
  bool searchPath = options.searchPath;
  if (options.addressSpaceKiB || options.descriptors) {
    // The shell sets the limits on itself and then becomes the program.
    std::string limits;
    if (options.addressSpaceKiB) {
      limits += "ulimit -v " + std::to_string(*options.addressSpaceKiB) + " && ";
    }
    if (options.descriptors) limits += "ulimit -n " + std::to_string(*options.descriptors) + " && ";
    argv = {"sh", "-c", limits + "exec \"$0\" \"$@\"", options.program};
    path = "/bin/sh";
    searchPath = false;
  }
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argvPointers;
  for (std::string& argument : argv) argvPointers.push_back(argument.data());
  argvPointers.push_back(nullptr);
  std::vector<std::string> variables;
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) variables.push_back(name + "=" + value);
  }
  std::vector<char*> envPointers;
  for (std::string& variable : variables) envPointers.push_back(variable.data());
  envPointers.push_back(nullptr);

  SpawnSetup setup;
  posix_spawn_file_actions_t* const actions = &setup.actions;
  posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::optional<Pipe> outputPipe;
  std::optional<Pipe> errorPipe;
  if (options.output == Output::Pipes) {
    outputPipe.emplace();
    errorPipe.emplace();
    posix_spawn_file_actions_adddup2(actions, outputPipe->ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions, errorPipe->ends[1], STDERR_FILENO);
  } else {
    const bool files = options.output == Output::Files;
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(
        actions, STDOUT_FILENO, files ? pathOrNull(options.outputFile) : "/dev/null", kWrite, 0644);
    posix_spawn_file_actions_addopen(
        actions, STDERR_FILENO, files ? pathOrNull(options.errorFile) : "/dev/null", kWrite, 0644);
  }
  // The test's own descriptors (the fake peers' listeners among them) must not live on in the
  // child, whether or not they were opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions, options.workingDirectory.c_str());
  }
  // Whatever this process does with its signals, the program starts as it would from a shell.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char** const envp = options.environment ? envPointers.data() : environ;
  const int failed =
      searchPath
          ? posix_spawnp(&pid_, path.c_str(), actions, &setup.attributes, argvPointers.data(), envp)
          : posix_spawn(&pid_, path.c_str(), actions, &setup.attributes, argvPointers.data(), envp);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.program + ": " + std::strerror(failed));
  }
  if (options.output == Output::Pipes) {
    copier_ = std::make_unique<PipeCopier>(outputPipe->takeReader(), errorPipe->takeReader(),
                                           options.outputFile, options.errorFile);
  }
}

ChildProcess::~ChildProcess() {
  kill();
  closePipes();
}

void ChildProcess::reaped(int raw) {
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int raw = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return true;
  if (done == pid_) {
    reaped(raw);
  } else {
    pid_ = -1;  // reaped elsewhere: no status to give, and the pid is no longer ours
  }
  return false;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

void ChildProcess::signal(int signal) {
  if (running()) ::kill(pid_, signal);
}

void ChildProcess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &raw, 0);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    reaped(raw);
  } else {
    pid_ = -1;
  }
}

void ChildProcess::closePipes() {
  copier_.reset();
}

}  // namespace launcher
