#include "tests/gateway/gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gateway_e2e {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/orvan-vezo-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const std::string file = path_ + "/" + std::string(name);
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

unsigned short freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

GatewayProcess::GatewayProcess(std::string binary, std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment, Capture capture) {
  const std::string out = output_.path() + "/stdout";
  const std::string err = output_.path() + "/stderr";
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (!environment.contains("PATH")) environment["PATH"] = "/usr/bin:/bin";
  std::vector<std::string> envp;
  for (const auto& [name, value] : environment) envp.push_back(name + "=" + value);

  // Everything the child needs is prepared before fork: afterwards it only calls async-safe
  // functions.
  std::vector<char*> argPointers;
  for (std::string& arg : argv) argPointers.push_back(arg.data());
  argPointers.push_back(nullptr);
  std::vector<char*> envPointers;
  for (std::string& variable : envp) envPointers.push_back(variable.data());
  envPointers.push_back(nullptr);
  int outFd = -1;
  int errFd = -1;
  if (capture == Capture::Pipes) {
    // Close-on-exec on all four ends: the child keeps only the write ends it dups below, so the
    // test's close of a read end leaves the pipe without any reader.
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot create pipes");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      throw std::runtime_error("cannot create pipes");
    }
    outReader_ = outPipe[0];
    errReader_ = errPipe[0];
    outFd = outPipe[1];
    errFd = errPipe[1];
  } else {
    outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create output files");
  }

  pid_ = ::fork();
  if (pid_ < 0) {
    for (const int fd : {outFd, errFd, outReader_, errReader_}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    if (nullFd >= 0) ::dup2(nullFd, STDIN_FILENO);
    ::execve(argPointers[0], argPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
}

GatewayProcess::~GatewayProcess() {
  kill();
  closePipeReader(STDOUT_FILENO);
  closePipeReader(STDERR_FILENO);
}

void GatewayProcess::closePipeReader(int childFd) {
  int& reader = childFd == STDOUT_FILENO ? outReader_ : errReader_;
  if (reader >= 0) ::close(reader);
  reader = -1;
}

std::optional<int> GatewayProcess::waitForExit(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void GatewayProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::string GatewayProcess::standardOutput() const {
  return readFile(output_.path() + "/stdout");
}

std::string GatewayProcess::standardError() const {
  return readFile(output_.path() + "/stderr");
}

std::vector<nlohmann::json> GatewayProcess::records() const {
  std::vector<nlohmann::json> parsed;
  std::istringstream lines(standardError());
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) parsed.push_back(std::move(record));
  }
  return parsed;
}

nlohmann::json GatewayProcess::record(std::string_view message) const {
  for (nlohmann::json& record : records()) {
    if (record.value("message", "") == message) return record;
  }
  return nullptr;
}

bool GatewayProcess::waitForRecord(std::string_view message,
                                   std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (record(message).is_null()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace gateway_e2e
