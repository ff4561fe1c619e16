// bench_client: the small tools bench/run needs besides wrk. Loopback only.
//
//   bench_client free-port
//       a loopback port nothing listens on (bound by the system, then released)
//   bench_client tokens SECRET COUNT
//       COUNT session tokens, one per line, for the keys "bench-key-1" ... valid for an hour
//   bench_client idle PORT COUNT HOLD_SECONDS
//       opens COUNT keep-alive connections, sends one ping on each, prints "ready COUNT" once all
//       are answered and holds them open (idle) for HOLD_SECONDS
//   bench_client first-ping PORT TIMEOUT_SECONDS PROGRAM [ARGS...]
//       starts PROGRAM, pings it until it answers 200 and prints the milliseconds from the start
//       to that answer; then stops the program (SIGTERM, by its pid). The program's output goes to
//       /dev/null.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/server/test_client.h"
#include "core/web/jwt.h"

namespace {

using server::testing::RawConnection;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPing =
    "GET /wendal/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";

[[noreturn]] void usage() {
  std::cerr << "usage: bench_client free-port | tokens SECRET COUNT | idle PORT COUNT HOLD_SECONDS"
               " | first-ping PORT TIMEOUT_SECONDS PROGRAM [ARGS...]\n";
  std::exit(2);
}

std::uint16_t portArgument(const char* text) {
  const long port = std::strtol(text, nullptr, 10);
  if (port <= 0 || port > 65535) usage();
  return static_cast<std::uint16_t>(port);
}

int freePort() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::cout << acceptor.local_endpoint().port() << "\n";
  return 0;
}

int tokens(std::string_view secret, long count) {
  const std::int64_t exp = web::unixSecondsNow() + 3600;
  for (long i = 1; i <= count; ++i) {
    const std::string claims = R"({"userId":"bench-user","sessionCookie":"JSESSIONID=bench",)"
                               R"("orvanToken":"bench-token","keyId":"bench-key-)" +
                               std::to_string(i) + R"(","exp":)" + std::to_string(exp) + "}";
    const auto token = web::signHS256Encoded(claims, secret);
    if (!token) {
      std::cerr << "bench_client: signing failed\n";
      return 1;
    }
    std::cout << *token << "\n";
  }
  return 0;
}

int idle(std::uint16_t port, long count, long holdSeconds) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  connections.reserve(static_cast<std::size_t>(count));
  try {
    for (long i = 0; i < count; ++i) {
      auto connection = std::make_unique<RawConnection>(port, 30);
      connection->send(kPing);
      const auto answer = connection->readResponse();
      if (!answer || answer->status != 200) {
        std::cerr << "bench_client: connection " << i + 1 << " got no ping answer\n";
        return 1;
      }
      connections.push_back(std::move(connection));
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_client: connection " << connections.size() + 1 << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << "ready " << connections.size() << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  return 0;
}

bool pingAnswered(std::uint16_t port) {
  try {
    RawConnection connection(port, 5);
    connection.send(kPing);
    const auto answer = connection.readResponse();
    return answer && answer->status == 200;
  } catch (const std::exception&) {
    return false;  // not listening yet
  }
}

int firstPing(std::uint16_t port, long timeoutSeconds, char** program) {
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("bench_client: fork");
    return 1;
  }
  if (child == 0) {
    // The program's own output would mix with the figure on standard output.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execvp(program[0], program);
    std::perror("bench_client: exec");
    ::_exit(127);
  }
  const auto deadline = started + std::chrono::seconds(timeoutSeconds);
  int result = 1;
  while (Clock::now() < deadline) {
    if (pingAnswered(port)) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      std::printf("%.2f\n", ms);
      result = 0;
      break;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      std::cerr << "bench_client: the program ended before it answered\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (result != 0) std::cerr << "bench_client: no ping answer within the time-out\n";
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string_view command = argv[1];
  if (command == "free-port" && argc == 2) return freePort();
  if (command == "tokens" && argc == 4) return tokens(argv[2], std::strtol(argv[3], nullptr, 10));
  if (command == "idle" && argc == 5) {
    return idle(portArgument(argv[2]), std::strtol(argv[3], nullptr, 10),
                std::strtol(argv[4], nullptr, 10));
  }
  if (command == "first-ping" && argc >= 5) {
    return firstPing(portArgument(argv[2]), std::strtol(argv[3], nullptr, 10), argv + 4);
  }
  usage();
}
