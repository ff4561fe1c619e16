#include "tests/wendal/wendal_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace wendal_test {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A file that cannot be opened reads as empty text, so asking for output before the first launch
// gives "" and no error.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A JSON string is also a valid double-quoted YAML scalar, so colons, quotes and backslashes in a
// setting cannot change the structure: a"b becomes "a\"b". The quotes also mark the value as text,
// which the config reader refuses for booleans and integers; those are written bare.
std::string yamlText(std::string_view text) {
  return nlohmann::json(text).dump();
}

std::vector<nlohmann::json> jsonObjects(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : lines) {
    // With exceptions turned off, a line that is not JSON comes back as a discarded value and is
    // skipped. A line such as 42 parses but is dropped as well, because it is no object.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

// Polls `done` until it holds or `deadline` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so it runs at least once even with a deadline of
  // zero. A slow condition is not interrupted and can overrun the deadline.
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
    // The last colon is taken because the text before the address may hold others. stoul reads the
    // digits and ignores what follows them; it throws when there are none, which gives nullopt.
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

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // "a\n\nb\n" gives "a", "" and "b": empty lines in the middle are kept, while a final line break
  // adds no extra line. Empty text gives no lines.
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
  // mkdtemp replaces the X characters inside the buffer itself, so dir_ can be set from pattern
  // only after this call.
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
  if (child_) child_->closePipes();
}

void WendalProcess::launch(const std::vector<std::string>& arguments) {
  child_.reset();  // kills the one before, if it still runs
  port_ = 0;
  launcher::Options options;
  options.program = kWendalBinary;
  options.arguments = arguments;
  options.workingDirectory = dir_;
  options.output = outputPipes_ ? launcher::Output::Pipes : launcher::Output::Files;
  options.outputFile = dir_ + "/stdout.txt";
  options.errorFile = dir_ + "/stderr.txt";
  options.addressSpaceKiB = addressSpaceKiB_;
  options.descriptors = descriptors_;
  try {
    child_ = std::make_unique<launcher::ChildProcess>(options);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

bool WendalProcess::waitUntilServing(std::chrono::milliseconds deadline) {
  // One deadline covers both phases: if the port appears after 15 of 20 seconds, 5 seconds are
  // left for the ping.
  const auto end = std::chrono::steady_clock::now() + deadline;
  const bool announced = waitFor(
      [&] {
        if (const auto port = startLinePort(standardOutput())) port_ = *port;
        // An ended program also stops the wait, so a crash at startup fails at once and not after
        // the full deadline.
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
          // A refused connection counts as not ready yet and is tried again. If the program has
          // ended, true merely stops the polling, and the running() check below turns that into a
          // failure.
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
  return child_ && child_->running();
}

std::optional<int> WendalProcess::waitForExit(std::chrono::milliseconds deadline) {
  if (!child_) return std::nullopt;
  const std::optional<int> status = child_->waitForExit(deadline);
  if (child_->running()) ADD_FAILURE() << "vorl-wendal did not end in time";
  return status;
}

std::optional<int> WendalProcess::run(const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds deadline) {
  launch(arguments);
  return waitForExit(deadline);
}

void WendalProcess::signal(int signal) {
  if (child_) child_->signal(signal);
}

void WendalProcess::kill() {
  if (child_) child_->kill();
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

// `done` gets everything written since the launch, not just the new part, and may see an
// unfinished last line. The end of the program does not cut the wait short.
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
          // Lines are counted, not occurrences: a line that holds the text twice adds one.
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
  // The search is case-sensitive, so a caller's "user-agent:" line does not replace the default
  // one.
  if (headerLines.find("User-Agent:") == std::string_view::npos) {
    text += "User-Agent: wendal-e2e\r\n";
  }
  // Each caller's line must bring its own "\r\n"; without it the next header or the blank line
  // that ends the headers would run into it.
  text += headerLines;
  // An empty POST or PUT still states "Content-Length: 0", which tells the server that no body
  // follows.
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
    // An answer to HEAD has no body even when it states a Content-Length, so the reader has to be
    // told not to expect one.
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
  // The caller's lines are added after this Content-Type and do not replace it; to send another
  // type, use request().
  return request("POST", target, "Content-Type: application/json\r\n" + std::string(headerLines),
                 body);
}

}  // namespace wendal_test
