#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace launcher {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the descriptors of `pid` point at ("socket:[123]", "pipe:[456]", paths).
std::set<std::string> descriptorTargets(pid_t pid) {
  std::set<std::string> targets;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator entry(fds, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry->path(), unreadable);
    if (!unreadable) targets.insert(target.string());
  }
  return targets;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  ChildProcessTest() {
    std::string pattern = "/tmp/child-process-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
  }
  ~ChildProcessTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Options that run `program` with `arguments`, its output in the files of the directory.
  Options files(std::string program, std::vector<std::string> arguments) const {
    Options options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    options.output = Output::Files;
    options.outputFile = stdoutPath();
    options.errorFile = stderrPath();
    return options;
  }
  std::string stdoutPath() const { return dir_ + "/stdout"; }
  std::string stderrPath() const { return dir_ + "/stderr"; }

  std::string dir_;
};

TEST_F(ChildProcessTest, ExitStatusIsTheCodeOr128AndTheSignal) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    ChildProcess child(files("/bin/sh", {"-c", c.script}));
    EXPECT_EQ(child.waitForExit(kDeadline), c.status) << c.script;
    EXPECT_EQ(child.exitStatus(), c.status) << c.script;
    EXPECT_FALSE(child.running()) << c.script;
  }
}

TEST_F(ChildProcessTest, ARunningChildIsSignalledAndKilledByItsPid) {
  ChildProcess stopped(files("/bin/sleep", {"30"}));
  EXPECT_EQ(stopped.waitForExit(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_TRUE(stopped.running());
  stopped.signal(SIGTERM);
  EXPECT_EQ(stopped.waitForExit(kDeadline), 128 + SIGTERM);

  ChildProcess killed(files("/bin/sleep", {"30"}));
  killed.kill();
  EXPECT_EQ(killed.exitStatus(), 128 + SIGKILL);
  EXPECT_FALSE(killed.running());
}

TEST_F(ChildProcessTest, TheChildGetsExactlyTheGivenEnvironment) {
  Options options = files("/usr/bin/env", {});
  options.environment = {{"A", "1"}, {"B", "two words"}};
  ChildProcess child(options);
  ASSERT_EQ(child.waitForExit(kDeadline), 0);
  EXPECT_EQ(readFile(stdoutPath()), "A=1\nB=two words\n");
}

TEST_F(ChildProcessTest, WithoutAnEnvironmentTheChildInheritsThisOneAndFindsItsProgramInPath) {
  ::setenv("CHILD_PROCESS_TEST_MARK", "inherited", 1);
  Options options = files("env", {});
  options.searchPath = true;
  ChildProcess child(options);
  ASSERT_EQ(child.waitForExit(kDeadline), 0);
  EXPECT_NE(readFile(stdoutPath()).find("CHILD_PROCESS_TEST_MARK=inherited\n"), std::string::npos);
  ::unsetenv("CHILD_PROCESS_TEST_MARK");
}

TEST_F(ChildProcessTest, InputIsEmptyAndBothStreamsGoToTheirFilesInTheWorkingDirectory) {
  std::filesystem::create_directory(dir_ + "/run");
  Options options = files("/bin/sh", {"-c", "cat; pwd; echo to-stderr >&2"});
  options.workingDirectory = dir_ + "/run";
  ChildProcess child(options);
  ASSERT_EQ(child.waitForExit(kDeadline), 0);
  EXPECT_EQ(readFile(stdoutPath()), dir_ + "/run\n");
  EXPECT_EQ(readFile(stderrPath()), "to-stderr\n");
}

TEST_F(ChildProcessTest, LimitsAreSetInTheChildsOwnProcess) {
  Options options = files("/bin/sh", {"-c", "ulimit -n; ulimit -v; echo $$"});
  options.addressSpaceKiB = 1024 * 1024;
  options.descriptors = 64;
  ChildProcess child(options);
  ASSERT_EQ(child.waitForExit(kDeadline), 0);
  EXPECT_EQ(readFile(stdoutPath()), "64\n1048576\n" + std::to_string(child.pid()) + "\n");
}

// None of this process's descriptors live on in the child, close-on-exec or not.
TEST_F(ChildProcessTest, TheChildHoldsNoneOfThisProcesssDescriptors) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int ends[2] = {-1, -1};
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::pipe(ends), 0);
  std::set<std::string> ours;
  for (const int fd : {listener, ends[0], ends[1]}) {
    ours.insert(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
  }
  for (const Output output : {Output::Discard, Output::Files, Output::Pipes}) {
    Options options = files("/bin/sleep", {"30"});
    options.output = output;
    ChildProcess child(options);
    for (const std::string& target : descriptorTargets(child.pid())) {
      EXPECT_FALSE(ours.contains(target)) << target;
    }
  }
  for (const int fd : {listener, ends[0], ends[1]}) ::close(fd);
}

// A reader that goes away: with the pipes closed the child's next write raises SIGPIPE, which
// the child meets at its default action even though this process ignores it.
TEST_F(ChildProcessTest, PipesAreCopiedUntilClosedAndTheChildThenMeetsSigpipe) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  Options options = files(
      "/bin/sh", {"-c", "echo started; echo also >&2; while :; do sleep 0.01; echo more; done"});
  options.output = Output::Pipes;
  ChildProcess child(options);
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (readFile(stderrPath()) != "also\n" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readFile(stderrPath()), "also\n");
  child.closePipes();
  EXPECT_EQ(child.waitForExit(kDeadline), 128 + SIGPIPE);
  EXPECT_TRUE(readFile(stdoutPath()).starts_with("started\n"));
  std::signal(SIGPIPE, previous);
}

TEST_F(ChildProcessTest, AProgramThatCannotBeStartedIsAnError) {
  EXPECT_THROW(ChildProcess(files("/nonexistent/program", {})), std::runtime_error);
  Options options = files("no-such-program-anywhere", {});
  options.searchPath = true;
  EXPECT_THROW(ChildProcess{options}, std::runtime_error);
}

}  // namespace
}  // namespace launcher
