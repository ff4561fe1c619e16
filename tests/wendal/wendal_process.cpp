#include "tests/wendal/wendal_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace wendal_test {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string yamlText(std::string_view text) {
  return nlohmann::json(text).dump();
}

std::vector<nlohmann::json> jsonObjects(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : lines) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

// Polls `done` until it holds or `deadline` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// The port at the end of the framework's start line, "... started on 127.0.0.1:41234".
std::optional<std::uint16_t> startLinePort(const std::string& output) {
  for (const std::string& line : splitLines(output)) {
    if (line.find("http server started on") == std::string::npos) continue;
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    try {
      return static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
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

}  // namespace

// Copies the program's two output pipes into the run directory's files until it is destroyed;
// then it takes what is left in the pipes and closes their read ends.
struct WendalProcess::PipeCopier {
  struct Stream {
    int pipe;  // read end, non-blocking
    int file;
    bool open = true;
  };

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
      ::close(stream.file);
    }
  }
  PipeCopier(const PipeCopier&) = delete;
  PipeCopier& operator=(const PipeCopier&) = delete;

 private:
  static int openFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  void run() {
    while (!stopping_ && (streams_[0].open || streams_[1].open)) {
      pollfd fds[2];
      for (std::size_t i = 0; i < 2; ++i) {
        fds[i] = pollfd{streams_[i].open ? streams_[i].pipe : -1, POLLIN, 0};
      }
      if (::poll(fds, 2, static_cast<int>(kPollInterval.count())) < 0 && errno != EINTR) return;
      for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].revents != 0)
          streams_[i].open = copyAvailable(streams_[i].pipe, streams_[i].file);
      }
    }
  }

  Stream streams_[2];
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::string WendalConfig::yaml(const std::string& defaultDataDir) const {
  std::string text;
  text += "application:\n";
  text += "  listen: " + yamlText(listen) + "\n";
  text += "  data-dir: " + yamlText(dataDir.empty() ? defaultDataDir : dataDir) + "\n";
  text += "  log-state-events: " + std::string(logStateEvents ? "true" : "false") + "\n";
  text += "  handle-key-swop: " + yamlText(handleKeySwop) + "\n";
  text += "  hash-password: " + std::string(hashPassword ? "true" : "false") + "\n";
  text += "  schedule-grace: " + yamlText(scheduleGrace) + "\n";
  text += "  update-on-comms-error: " + std::string(updateOnCommsError ? "true" : "false") + "\n";
  for (const auto& [key, value] : application) text += "  " + key + ": " + value + "\n";
  const auto pool = [&](const char* name, const std::string& user, const std::string& password) {
    text += std::string(name) + ":\n";
    text += "  url: " + yamlText(platformUrl) + "\n";
    text += "  username: " + yamlText(user) + "\n";
    text += "  password: " + yamlText(password) + "\n";
    text += "  max: " + std::to_string(poolMax) + "\n";
    text += "  timeout: " + yamlText(poolTimeout) + "\n";
  };
  pool("orvand", orvandUsername, orvandPassword);
  pool("plain", plainUsername, plainPassword);
  text += "jwt:\n";
  text += "  secret: " + yamlText(secret) + "\n";
  text += "  duration: " + yamlText(jwtDuration) + "\n";
  return text;
}

WendalProcess::WendalProcess() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/wendal-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory from " << pattern;
  }
  dir_ = pattern;
}

WendalProcess::~WendalProcess() {
  kill();
  closeOutputPipes();
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- vorl-wendal standard output (" << dir_ << ") ----\n"
              << standardOutput() << "---- vorl-wendal standard error ----\n"
              << standardError() << "---- end of vorl-wendal output ----\n";
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string WendalProcess::writeFile(const std::string& name, std::string_view content) const {
  const std::string path = dir_ + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

std::string WendalProcess::writeConfig(const WendalConfig& config) const {
  return writeFile("config.yaml", config.yaml(dataDir()));
}

bool WendalProcess::start(const WendalConfig& config, std::vector<std::string> extraArguments) {
  std::vector<std::string> arguments{"-config", writeConfig(config), "-format", "json"};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  launch(arguments);
  return waitUntilServing();
}

void WendalProcess::closeOutputPipes() {
  copier_.reset();
}

void WendalProcess::launch(const std::vector<std::string>& arguments) {
  kill();
  closeOutputPipes();
  exitStatus_.reset();
  port_ = 0;
  std::vector<std::string> argv{kWendalBinary};
  const bool limited = addressSpaceKiB_ || descriptors_;
  if (limited) {
    // The shell sets the limits on itself and then becomes the program.
    std::string limits;
    if (addressSpaceKiB_) limits += "ulimit -v " + std::to_string(*addressSpaceKiB_) + " && ";
    if (descriptors_) limits += "ulimit -n " + std::to_string(*descriptors_) + " && ";
    argv = {"sh", "-c", limits + "exec \"$0\" \"$@\"", kWendalBinary};
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argvPointers;
  for (std::string& argument : argv) argvPointers.push_back(argument.data());
  argvPointers.push_back(nullptr);

  const std::string stdoutPath = dir_ + "/stdout.txt";
  const std::string stderrPath = dir_ + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int outputPipe[2] = {-1, -1};
  int errorPipe[2] = {-1, -1};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (outputPipes_) {
    if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot make the output pipes: " << std::strerror(errno);
    }
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    // Whatever this process does with SIGPIPE, the program starts as it would from a shell.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // The test's own sockets (fake peers' listeners among them) must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  const char* const path = limited ? "/bin/sh" : kWendalBinary;
  const int failed = posix_spawn(&pid_, path, &actions, &attributes, argvPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (outputPipes_) {
    ::close(outputPipe[1]);
    ::close(errorPipe[1]);
    copier_ = std::make_unique<PipeCopier>(outputPipe[0], errorPipe[0], stdoutPath, stderrPath);
  }
  if (failed != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << kWendalBinary << ": " << std::strerror(failed);
  }
}

bool WendalProcess::waitUntilServing(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  const bool announced = waitFor(
      [&] {
        if (const auto port = startLinePort(standardOutput())) port_ = *port;
        return port_ != 0 || !running();
      },
      deadline);
  if (!announced || port_ == 0) {
    ADD_FAILURE() << "vorl-wendal did not announce its port"
                  << (running() ? " in time" : " and ended");
    return false;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  const bool answering = waitFor(
      [&] {
        try {
          const auto ping =
              server::testing::exchange(port_, requestText("GET", "/wendal/v1/ping", "", ""));
          return ping && ping->status == 200;
        } catch (const std::exception&) {
          return !running();
        }
      },
      std::max(left, std::chrono::milliseconds(1)));
  if (!answering || !running()) {
    ADD_FAILURE() << "vorl-wendal does not answer ping on port " << port_;
    return false;
  }
  return true;
}

bool WendalProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  if (done == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = -1;
  return false;
}

std::optional<int> WendalProcess::waitForExit(std::chrono::milliseconds deadline) {
  if (!waitFor([&] { return !running(); }, deadline)) {
    ADD_FAILURE() << "vorl-wendal did not end in time";
    return std::nullopt;
  }
  return exitStatus_;
}

std::optional<int> WendalProcess::run(const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds deadline) {
  launch(arguments);
  return waitForExit(deadline);
}

void WendalProcess::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void WendalProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = -1;
}

std::string WendalProcess::standardOutput() const {
  return readWholeFile(dir_ + "/stdout.txt");
}
std::string WendalProcess::standardError() const {
  return readWholeFile(dir_ + "/stderr.txt");
}
std::vector<std::string> WendalProcess::outputLines() const {
  return splitLines(standardOutput());
}
std::vector<std::string> WendalProcess::errorLines() const {
  return splitLines(standardError());
}
std::vector<nlohmann::json> WendalProcess::errorRecords() const {
  return jsonObjects(errorLines());
}
std::vector<nlohmann::json> WendalProcess::outputRecords() const {
  return jsonObjects(outputLines());
}

bool WendalProcess::waitForOutput(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds deadline) const {
  return waitFor([&] { return done(standardOutput()); }, deadline);
}

bool WendalProcess::waitForError(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds deadline) const {
  return waitFor([&] { return done(standardError()); }, deadline);
}

bool WendalProcess::waitForOutputLines(std::string_view text, std::size_t count,
                                       std::chrono::milliseconds deadline) const {
  return waitForOutput(
      [&](const std::string& output) {
        std::size_t found = 0;
        for (const std::string& line : splitLines(output)) {
          if (line.find(text) != std::string::npos) ++found;
        }
        return found >= count;
      },
      deadline);
}

std::string WendalProcess::requestText(std::string_view method, std::string_view target,
                                       std::string_view headerLines, std::string_view body) {
  std::string text =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (headerLines.find("User-Agent:") == std::string_view::npos) {
    text += "User-Agent: wendal-e2e\r\n";
  }
  text += headerLines;
  if (!body.empty() || method == "POST" || method == "PUT") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

RawResponse WendalProcess::request(std::string_view method, std::string_view target,
                                   std::string_view headerLines, std::string_view body) const {
  try {
    RawConnection connection(port_);
    connection.send(requestText(method, target, headerLines, body));
    if (auto response = connection.readResponse(method == "HEAD")) return *response;
  } catch (const std::exception& e) {
    ADD_FAILURE() << method << " " << target << ": " << e.what();
    return RawResponse{};
  }
  ADD_FAILURE() << method << " " << target << ": no answer";
  return RawResponse{};
}

RawResponse WendalProcess::postJson(std::string_view target, std::string_view body,
                                    std::string_view headerLines) const {
  return request("POST", target, "Content-Type: application/json\r\n" + std::string(headerLines),
                 body);
}

}  // namespace wendal_test
