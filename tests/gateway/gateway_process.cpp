#include "tests/gateway/gateway_process.h"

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

GatewayProcess::GatewayProcess(std::string binary, std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment, Capture capture) {
  if (!environment.contains("PATH")) environment["PATH"] = "/usr/bin:/bin";
  launcher::Options options;
  options.program = std::move(binary);
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.output = capture == Capture::Pipes ? launcher::Output::Pipes : launcher::Output::Files;
  options.outputFile = output_.path() + "/stdout";
  options.errorFile = output_.path() + "/stderr";
  child_ = std::make_unique<launcher::ChildProcess>(options);
}

GatewayProcess::~GatewayProcess() = default;

void GatewayProcess::closeOutputPipes() {
  child_->closePipes();
}

std::optional<int> GatewayProcess::waitForExit(std::chrono::milliseconds deadline) {
  return child_->waitForExit(deadline);
}

void GatewayProcess::kill() {
  child_->kill();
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
