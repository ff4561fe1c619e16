// fast_platform: the platform calls the key service benchmarks make, answered as fast as the
// server core allows. The tests' fake platform records every request and closes every
// connection, which would make it, not the key service, the bottleneck; this one answers from
// bodies made once at start, keeps connections alive and records nothing. It runs on the same
// server core as the key service, so "the platform's own rate" compares like with like.
//
//   fast_platform [--listen 127.0.0.1:0] [--page-size 1000] [--port-file PATH]
//
// Answers (any key id, any lock id):
//   GET  /orvanservice/dynamic/for/softkey/{keyId}                  one schedule
//   GET  /orvanservice/lock/find/by/rf/or/serial                    the benchmark's lock
//   PUT  /orvanservice/lock/update/state/{lockId}                   true
//   POST /orvanservice/elstaticlock                                 a logged event
//   PUT  /orvanservice/lock/update/lastchange/{lockId}              the time
//   GET  /orvanservice/transaction/for/softkey/max/transaction/{k}  maxEnd 2000
//   GET  /orvanservice/transaction/for/softkey/id/{keyId}           a page of --page-size
//   PUT  /orvanservice/key/update/transstatus/by/id/{keyId}         true
//   GET  /ping                                                      the key service's ping body
// Anything else: 404 with an empty body.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/platform_samples.h"
#include "core/server/http_server.h"

namespace {

using bench::envelope;
using bench::kLockRf;
using bench::kLockSerial;
using bench::lock;
using bench::schedule;

nlohmann::json loggedEvent() {
  return {{"logId", "log-1"},
          {"keyId", "key-1"},
          {"keySerialNo", 0},
          {"lockId", "lock-1"},
          {"lockSerialNo", kLockSerial},
          {"lockRfId", kLockRf},
          {"loggedTime", 1700000000},
          {"notificationId", 2},
          {"longitude", 18.5},
          {"latitude", -33.9},
          {"logAction", "NONE"}};
}

struct Route {
  std::string_view method;
  std::string_view prefix;
  std::string body;
};

std::vector<Route> makeRoutes(std::size_t pageSize) {
  const nlohmann::json page = bench::schedulePage(pageSize);
  nlohmann::json logged{{"rc", 201}, {"rm", ""}, {"src", ""}, {"result", loggedEvent()}};
  logged["serviceResult"] = nullptr;
  // Longer prefixes first where one is the start of another.
  return {
      {"GET", "/orvanservice/dynamic/for/softkey/", envelope(200, schedule(0))},
      {"GET", "/orvanservice/lock/find/by/rf/or/serial", envelope(200, lock())},
      {"PUT", "/orvanservice/lock/update/state/", envelope(200, true)},
      {"POST", "/orvanservice/elstaticlock", logged.dump()},
      {"PUT", "/orvanservice/lock/update/lastchange/", envelope(200, 1700000000)},
      {"GET", "/orvanservice/transaction/for/softkey/max/transaction/",
       envelope(200, nlohmann::json{{"maxEnd", 2000}})},
      {"GET", "/orvanservice/transaction/for/softkey/id/", envelope(200, page)},
      {"PUT", "/orvanservice/key/update/transstatus/by/id/", envelope(200, true)},
      {"GET", "/ping", R"({"version":"1.0.4","buildDate":"2019-07-18 13:22:00"})"},
  };
}

[[noreturn]] void usage() {
  std::cerr << "usage: fast_platform [--listen 127.0.0.1:0] [--page-size N] [--port-file PATH]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::size_t pageSize = 1000;
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    if (arg == "--listen") {
      listen = argv[++i];
    } else if (arg == "--page-size") {
      pageSize = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--port-file") {
      portFile = argv[++i];
    } else {
      usage();
    }
  }

  const std::vector<Route> routes = makeRoutes(pageSize);
  auto handler = [&routes](server::Request& request, const server::ConnectionInfo&) {
    server::Response response;
    const std::string_view path = request.path();
    for (const Route& route : routes) {
      if (request.method == route.method && path.starts_with(route.prefix)) {
        response.headers.add("Content-Type", "application/json");
        response.body = route.body;
        return response;
      }
    }
    response.status = 404;
    return response;
  };

  std::unique_ptr<server::HttpServer> httpServer;
  try {
    httpServer = server::HttpServer::listen(listen, handler);
  } catch (const std::exception& e) {
    std::cerr << "fast_platform: " << e.what() << "\n";
    return 1;
  }
  if (!portFile.empty()) {
    // Written whole under another name and renamed, so a reader never sees half a number.
    const std::string partial = portFile + ".partial";
    std::ofstream(partial) << httpServer->port() << "\n";
    std::rename(partial.c_str(), portFile.c_str());
  }
  std::cout << "fast_platform listening on " << httpServer->address() << std::endl;
  httpServer->serve();
  return 0;
}
