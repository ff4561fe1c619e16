#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/http_server.h"
#include "core/web/context.h"
#include "core/web/http_error.h"
#include "core/web/output.h"

namespace web {

// Answers a request: writes the answer through the context and returns nullopt, or returns the
// error to answer. A thrown HttpError counts as returned; any other exception is a panic for the
// recovery middleware.
using HandlerFunc = std::function<Result(Context&)>;
// Runs around the rest of the chain; calls `next` to go on, or returns without calling it.
using Middleware = std::function<Result(Context&, const HandlerFunc& next)>;

class Server;

// Routes under one path prefix with middleware of their own. The group's middleware runs for every
// request to the prefix or below it: for its routes, and for paths below it that match no route or
// lack the method, which are then answered 404 or 405.
class Group {
 public:
  const std::string& prefix() const { return prefix_; }
  void use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
  // Registers `handler` for `method` on the prefix followed by `path`.
  void add(std::string_view method, std::string_view path, HandlerFunc handler);
  void get(std::string_view path, HandlerFunc handler) { add("GET", path, std::move(handler)); }
  void post(std::string_view path, HandlerFunc handler) { add("POST", path, std::move(handler)); }
  void put(std::string_view path, HandlerFunc handler) { add("PUT", path, std::move(handler)); }
  void del(std::string_view path, HandlerFunc handler) { add("DELETE", path, std::move(handler)); }

  // Whether a request path lies on the prefix or below it.
  bool covers(std::string_view path) const;

 private:
  friend class Server;
  Group(Server& server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {}

  Server& server_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

struct ServerOptions {
  Output output = Output::standardOutput();
  // The server core's limits. Its refusals (413, 503) are answered in the framework's JSON error
  // form unless `core.refusal` is set.
  server::ServerOptions core;
  // How long requests in progress may take to finish once a stop was asked for.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(30)};
};

// The HTTP framework: routes by method and exact path, route groups, middleware around every
// request, and the error answers {"message":"Not Found"} (404), {"message":"Method Not Allowed"}
// (405) and {"message":"Internal Server Error"} (500).
class Server {
 public:
  explicit Server(ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Middleware around every request, the first added outermost.
  void use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
  void add(std::string_view method, std::string_view path, HandlerFunc handler);
  void get(std::string_view path, HandlerFunc handler) { add("GET", path, std::move(handler)); }
  void post(std::string_view path, HandlerFunc handler) { add("POST", path, std::move(handler)); }
  void put(std::string_view path, HandlerFunc handler) { add("PUT", path, std::move(handler)); }
  void del(std::string_view path, HandlerFunc handler) { add("DELETE", path, std::move(handler)); }
  // A route group; the reference stays valid for the server's life.
  Group& group(std::string prefix);

  // One request through middleware, router and handler.
  server::Response handle(server::Request& request, const server::ConnectionInfo& connection);

  // Opens a listener that serves this server; throws server::ListenError.
  std::unique_ptr<server::HttpServer> listen(std::string_view address);
  // Writes the banner, listens on `address`, writes the start line and serves until requestStop();
  // then lets requests in progress finish (see ServerOptions::stopGrace) and gives the number of
  // connections that had to be cut. When listening fails it writes a FATAL record and ends the
  // process with status 1.
  std::size_t start(std::string_view address);
  // Asks start() to stop serving; any thread may call it, at any time.
  void requestStop();

  const Output& output() const { return options_.output; }

 private:
  friend class Group;
  struct Route {
    HandlerFunc handler;
    const Group* group = nullptr;  // nullptr: registered on the server root
  };

  void addRoute(std::string_view method, std::string path, HandlerFunc handler, const Group* group);
  Result dispatch(Context& context);
  const Group* coveringGroup(std::string_view path) const;
  [[noreturn]] void fatal(const std::string& message);

  ServerOptions options_;
  std::mutex stopMutex_;
  bool stopRequested_ = false;
  std::vector<Middleware> middleware_;
  std::deque<Group> groups_;
  std::map<std::string, std::map<std::string, Route>, std::less<>> routes_;  // path -> method
  // The server start() opened (set under stopMutex_); last, so that it stops before the routes its
  // threads use go.
  std::unique_ptr<server::HttpServer> http_;
};

}  // namespace web
