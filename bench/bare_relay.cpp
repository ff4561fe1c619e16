// bare_relay: the least a synchronous relay in front of the platform can do, built from the same
// parts as the key service: the server core takes a request, one platform call answers it, the
// platform's body goes back as it came. No token check, no JSON, no access log. bench/run
// measures it beside the key service, so the key service's own cost shows apart from what this
// design (a thread per connection, libcurl for the platform call) costs anyway.
//
//   bare_relay --listen 127.0.0.1:PORT --platform http://127.0.0.1:PORT [--pool WORKERS]
//
// Without --pool each connection thread makes its platform call itself on its own libcurl
// handle; with it, the call goes through a service pool of that many workers, as in the key
// service.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/curl_exchange.h"
#include "core/server/http_server.h"
#include "strell/http_service_pool.h"

namespace {

[[noreturn]] void usage() {
  std::cerr << "usage: bare_relay --listen ADDRESS --platform URL [--pool WORKERS]\n";
  std::exit(2);
}

server::Response answer(int status, std::string body) {
  server::Response response;
  response.status = status;
  response.headers.add("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string platform;
  long workers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    if (arg == "--listen") {
      listen = argv[++i];
    } else if (arg == "--platform") {
      platform = argv[++i];
    } else if (arg == "--pool") {
      workers = std::strtol(argv[++i], nullptr, 10);
    } else {
      usage();
    }
  }
  if (listen.empty() || platform.empty()) usage();

  std::shared_ptr<strell::HttpServicePool> pool;
  if (workers > 0) {
    strell::HttpSettings settings;
    settings.URL = platform;
    settings.Max = workers;
    pool = strell::CreateHttpServicePool(settings, nullptr).pool;
  }
  auto handler = [&](server::Request& request, const server::ConnectionInfo&) {
    if (pool) {
      const auto reply = pool->Get(request.target);
      return answer(static_cast<int>(reply->Code()), reply->Body());
    }
    thread_local http::CurlExchange exchange;
    http::Request outgoing;
    outgoing.url = platform + request.target;
    outgoing.headers = {{"Accept", "application/json"}};
    outgoing.ignoreEnvironmentProxy = true;
    http::Result result = exchange.perform(outgoing);
    return answer(result.answered() ? result.status : 502, std::move(result.body));
  };

  std::unique_ptr<server::HttpServer> httpServer;
  try {
    httpServer = server::HttpServer::listen(listen, handler);
  } catch (const std::exception& e) {
    std::cerr << "bare_relay: " << e.what() << "\n";
    return 1;
  }
  std::cout << "bare_relay listening on " << httpServer->address() << std::endl;
  httpServer->serve();
  return 0;
}
