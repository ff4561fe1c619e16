// bench_client: the small tools bench/run needs besides wrk. Loopback only.
//
//   bench_client free-port
//       a loopback port nothing listens on (bound by the system, then released)
//   bench_client tokens SECRET COUNT
//       COUNT session tokens, one per line, for the keys "bench-key-1" ... valid for an hour
//   bench_client idle PORT COUNT HOLD_SECONDS
//       opens COUNT keep-alive connections, sends one ping on each, prints "ready COUNT" once all
//       are answered and holds them open (idle) for HOLD_SECONDS
//   bench_client cap PORT MAX EXTRA
//       opens keep-alive connections, one ping on each, until one is refused (at most MAX), sends
//       EXTRA more connections above the cap, then closes one held connection and pings on a new
//       one until it is served; prints what it saw as "name value" lines (see capProbe)
//   bench_client first-ping PORT TIMEOUT_SECONDS PROGRAM [ARGS...]
//       starts PROGRAM, pings it until it answers 200 and prints the milliseconds from the start
//       to that answer; then stops the program (SIGTERM, by its pid; SIGKILL when it is still there
//       after TIMEOUT_SECONDS). The program's output goes to /dev/null. Waits first until nothing
//       listens on PORT, so that the answer is the new program's.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/server/test_client.h"
#include "core/web/jwt.h"
#include "tests/support/child_process.h"

namespace {

using server::testing::RawConnection;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPing =
    "GET /wendal/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";

[[noreturn]] void usage() {
  std::cerr << "usage: bench_client free-port | tokens SECRET COUNT | idle PORT COUNT HOLD_SECONDS"
               " | cap PORT MAX EXTRA | first-ping PORT TIMEOUT_SECONDS PROGRAM [ARGS...]\n";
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

// Thousands of connections need more descriptors than the usual soft limit of 1024.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One-line text for a "name value" line: line breaks shown as \n.
std::string oneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c != '\r') {
      line += c;
    }
  }
  return line;
}

// A ping on a new connection; its answer (empty when none came) and the connection, kept open.
struct Ping {
  std::unique_ptr<RawConnection> connection;
  std::optional<server::testing::RawResponse> answer;
};

Ping pingOnNewConnection(std::uint16_t port) {
  Ping ping{std::make_unique<RawConnection>(port, 5), std::nullopt};
  ping.connection->send(kPing);
  ping.answer = ping.connection->readResponse();
  return ping;
}

struct Opened {
  std::vector<std::unique_ptr<RawConnection>> held;  // answered 200, kept open
  std::vector<Ping> refused;                         // answered otherwise
  std::string error;                                 // set when a connection got no answer
};

// Opens up to `count` connections with a ping each from several threads (a loaded service starts
// a connection's thread late; one at a time, 10,000 would take minutes). With `untilRefused`, stops
// at the first answer other than 200; otherwise such an answer is an error.
Opened openConnections(std::uint16_t port, long count, bool untilRefused) {
  constexpr int kOpeners = 8;
  std::atomic<long> next{0};
  std::atomic<bool> stop{false};
  std::vector<Opened> parts(kOpeners);
  std::vector<std::thread> openers;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      Opened& part = parts[static_cast<std::size_t>(t)];
      while (!stop && next.fetch_add(1) < count) {
        try {
          Ping ping = pingOnNewConnection(port);
          if (!ping.answer) {
            part.error = "a connection got no answer";
          } else if (ping.answer->status == 200) {
            part.held.push_back(std::move(ping.connection));
            continue;
          } else {
            if (!untilRefused) part.error = "a connection got " + ping.answer->statusLine;
            part.refused.push_back(std::move(ping));
          }
        } catch (const std::exception& e) {
          part.error = e.what();
        }
        stop = true;
      }
    });
  }
  for (auto& opener : openers) opener.join();
  Opened all;
  for (Opened& part : parts) {
    for (auto& connection : part.held) all.held.push_back(std::move(connection));
    for (auto& ping : part.refused) all.refused.push_back(std::move(ping));
    if (all.error.empty()) all.error = part.error;
  }
  return all;
}

int idle(std::uint16_t port, long count, long holdSeconds) {
  raiseDescriptorLimit();
  const Opened opened = openConnections(port, count, false);
  if (!opened.error.empty()) {
    std::cerr << "bench_client: " << opened.error << " (" << opened.held.size() << " open)\n";
    return 1;
  }
  std::cout << "ready " << opened.held.size() << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  return 0;
}

// Fills the service up to its cap and looks at both sides of it. Prints:
//   served N             connections answered 200 before the refusals began (held open)
//   refusal-status TEXT  the status line of a refused connection
//   refusal-body TEXT    its body
//   refusal-closed 0|1   whether the service then closed it
//   refused N            503 answers received in all (the first, the EXTRA ones and those while
//                        a freed place was not yet free)
//   freed-ping-ms X      from closing one held connection to a 200 on a new one
//   freed-p50-us X, freed-p99-us X   1000 pings in a row on that connection
int capProbe(std::uint16_t port, long max, long extra) {
  raiseDescriptorLimit();
  Opened opened = openConnections(port, max, true);
  std::vector<std::unique_ptr<RawConnection>>& held = opened.held;
  if (!opened.error.empty()) {
    std::cerr << "bench_client: " << opened.error << " (" << held.size() << " held)\n";
    return 1;
  }
  if (opened.refused.empty()) {
    std::cerr << "bench_client: " << max << " connections were served, none refused\n";
    return 1;
  }
  std::size_t refused = opened.refused.size();
  try {
    Ping& first = opened.refused.front();
    std::cout << "served " << held.size() << "\n"
              << "refusal-status " << first.answer->statusLine << "\n"
              << "refusal-body " << oneLine(first.answer->body) << "\n"
              << "refusal-closed " << (first.connection->waitForClose() ? 1 : 0) << std::endl;
    for (long i = 0; i < extra; ++i) {
      const Ping ping = pingOnNewConnection(port);
      if (!ping.answer || ping.answer->status != 503) {
        std::cerr << "bench_client: connection " << i + 1 << " above the cap was not refused\n";
        return 1;
      }
      ++refused;
    }

    // The place is free once the service has seen the close; until then it still refuses.
    held.pop_back();
    const auto closed = Clock::now();
    std::optional<Ping> freed;
    while (Clock::now() - closed < std::chrono::seconds(5)) {
      Ping ping = pingOnNewConnection(port);
      if (ping.answer && ping.answer->status == 200) {
        freed = std::move(ping);
        break;
      }
      if (ping.answer && ping.answer->status == 503) ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!freed) {
      std::cerr << "bench_client: no ping was served within 5 s of freeing a place\n";
      return 1;
    }
    const double freedMs = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
    std::vector<double> micros;
    for (int i = 0; i < 1000; ++i) {
      const auto sent = Clock::now();
      freed->connection->send(kPing);
      const auto answer = freed->connection->readResponse();
      if (!answer || answer->status != 200) {
        std::cerr << "bench_client: ping " << i + 1 << " on the freed place was not answered\n";
        return 1;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("refused %zu\nfreed-ping-ms %.2f\nfreed-p50-us %.1f\nfreed-p99-us %.1f\n", refused,
                freedMs, micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
  } catch (const std::exception& e) {
    std::cerr << "bench_client: " << e.what() << " (" << held.size() << " held)\n";
    return 1;
  }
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

bool listening(std::uint16_t port) {
  try {
    RawConnection connection(port, 1);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int firstPing(std::uint16_t port, long timeoutSeconds, char** program) {
  // An instance still on the port (one stopping, or another program) would answer in the new
  // one's place and make the start look instant.
  const auto freeBy = Clock::now() + std::chrono::seconds(timeoutSeconds);
  while (listening(port)) {
    if (Clock::now() >= freeBy) {
      std::cerr << "bench_client: port " << port << " is still held by another program\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  launcher::Options options;
  options.program = program[0];
  for (char** argument = program + 1; *argument != nullptr; ++argument) {
    options.arguments.emplace_back(*argument);
  }
  options.searchPath = true;
  // The program's own output would mix with the figure on standard output.
  options.output = launcher::Output::Discard;
  const auto started = Clock::now();
  std::optional<launcher::ChildProcess> child;
  try {
    child.emplace(options);
  } catch (const std::exception& e) {
    std::cerr << "bench_client: " << e.what() << "\n";
    return 1;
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
    if (!child->running()) {
      std::cerr << "bench_client: the program ended before it answered\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (result != 0) std::cerr << "bench_client: no ping answer within the time-out\n";
  // A program that does not stop on SIGTERM within the time-out is killed by the destructor.
  child->signal(SIGTERM);
  child->waitForExit(std::chrono::seconds(timeoutSeconds));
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
  if (command == "cap" && argc == 5) {
    return capProbe(portArgument(argv[2]), std::strtol(argv[3], nullptr, 10),
                    std::strtol(argv[4], nullptr, 10));
  }
  if (command == "first-ping" && argc >= 5) {
    return firstPing(portArgument(argv[2]), std::strtol(argv[3], nullptr, 10), argv + 4);
  }
  usage();
}
