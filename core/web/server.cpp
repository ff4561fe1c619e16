/*
 * Takes each request through the server's middleware, then that of one group, to a handler found
 * by exact path and method. Errors travel back as return values and are answered in handle(),
 * which also catches what no middleware caught. start() and requestStop() share the listener and
 * the stop flag under stopMutex_. Routes, groups and middleware are read without a lock, so
 * register them before serving.
 */
#include "core/web/server.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/web/framework_log.h"
#include "core/web/panic_text.h"

namespace web {

namespace {

constexpr std::string_view kBanner =
    "                 __\n"
    " _      __ ___  / /_\n"
    "| | /| / // -_)/ __ \\\n"
    "|__/|__/ \\__//_.__/   HTTP server framework\n";

// Calls one link of the chain; a thrown HttpError is that link's returned error.
template <class F>
Result invoke(F&& call) {
  try {
    return call();
  } catch (const HttpError& error) {
    // Middleware further out thus sees a returned error and its code after next() still runs.
    // Other exceptions pass through.
    return Error(error);
  }
}

// Runs the chain from `index` on. With two middlewares, index 0 and 1 call them and index 2 calls
// `last`.
Result runChain(Context& context, const std::vector<const Middleware*>& chain, std::size_t index,
                const HandlerFunc& last) {
  if (index == chain.size()) return invoke([&] { return last(context); });
  // Refers to the chain and `last` of the running request, so a middleware must not keep `next`
  // after it returns.
  const HandlerFunc next = [&chain, index, &last](Context& c) {
    return runChain(c, chain, index + 1, last);
  };
  return invoke([&] { return (*chain[index])(context, next); });
}

}  // namespace

void Group::add(std::string_view method, std::string_view path, HandlerFunc handler) {
  server_.addRoute(method, prefix_ + std::string(path), std::move(handler), this);
}

// "/api" covers "/api" and "/api/x" but not "/apix". A prefix that is empty or ends in "/" needs
// no further slash.
bool Group::covers(std::string_view path) const {
  if (!path.starts_with(prefix_)) return false;
  if (path.size() == prefix_.size() || prefix_.empty() || prefix_.back() == '/') return true;
  return path[prefix_.size()] == '/';
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (!options_.core.refusal) {
    // Builds the response without a Context, so no middleware runs for it.
    options_.core.refusal = [](int status) {
      const HttpError error(status, status == 413   ? "Request Entity Too Large"
                                    : status == 503 ? "Service Unavailable"
                                                    : "Error");
      server::Response response;
      response.status = status;
      response.headers.set("Content-Type", std::string(kJsonContentType));
      response.body = error.bodyJson() + "\n";
      return response;
    };
  }
}

void Server::add(std::string_view method, std::string_view path, HandlerFunc handler) {
  // Without a group, a route gets the server's middleware alone, even if its path lies below a
  // group's prefix.
  addRoute(method, std::string(path), std::move(handler), nullptr);
}

Group& Server::group(std::string prefix) {
  // Routes store pointers to groups, and a deque leaves its elements in place when it grows at the
  // end.
  return groups_.emplace_back(Group(*this, std::move(prefix)));
}

void Server::addRoute(std::string_view method, std::string path, HandlerFunc handler,
                      const Group* group) {
  // Registering the same method and path again replaces the earlier route.
  routes_[std::move(path)][std::string(method)] = Route{std::move(handler), group};
}

const Group* Server::coveringGroup(std::string_view path) const {
  const Group* best = nullptr;
  for (const auto& group : groups_) {
    // The longest prefix wins, the earlier group on a tie. Groups do not add up: "/api/admin/x"
    // gets the middleware of "/api/admin", not that of "/api".
    if (group.covers(path) && (!best || group.prefix().size() > best->prefix().size())) {
      best = &group;
    }
  }
  return best;
}

Result Server::dispatch(Context& context) {
  const std::string_view path = context.path().empty() ? std::string_view("/") : context.path();
  const Group* group = nullptr;
  HandlerFunc fallback;  // the 404 or 405 answer when no route takes the request

  const auto byPath = routes_.find(path);
  const Route* route = nullptr;
  if (byPath != routes_.end()) {
    const auto found = byPath->second.find(context.method());
    if (found != byPath->second.end()) route = &found->second;
  }
  if (route) {
    group = route->group;
  } else if (byPath != routes_.end()) {
    group = coveringGroup(path);
    std::string allowed;
    for (const auto& [method, unused] : byPath->second) {
      // The map is sorted, so the header lists the methods alphabetically, as in "GET, POST".
      allowed += (allowed.empty() ? "" : ", ") + method;
    }
    fallback = [allowed](Context& c) -> Result {
      c.setResponseHeader("Allow", allowed);
      return methodNotAllowed();
    };
  } else {
    group = coveringGroup(path);
    fallback = [](Context&) -> Result { return notFound(); };
  }

  std::vector<const Middleware*> chain;
  for (const auto& middleware : middleware_) chain.push_back(&middleware);
  if (group) {
    for (const auto& middleware : group->middleware_) chain.push_back(&middleware);
  }
  return runChain(context, chain, 0, route ? route->handler : fallback);
}

server::Response Server::handle(server::Request& request,
                                const server::ConnectionInfo& connection) {
  Context context(request, connection, options_.output);
  try {
    // requestLogger() returns the error it has already answered, so answerError() can run twice
    // for one request.
    if (const Result result = dispatch(context)) context.answerError(*result);
  } catch (...) {
    // Only reached when no recovery middleware runs around the failing code.
    options_.output.write(frameworkLogLine("ERROR", "[PANIC] " + currentExceptionText()));
    context.answerError(internalServerError());
  }
  return context.takeResponse();
}

std::unique_ptr<server::HttpServer> Server::listen(std::string_view address) {
  return server::HttpServer::listen(
      address,
      [this](server::Request& request, const server::ConnectionInfo& connection) {
        return handle(request, connection);
      },
      options_.core);
}

std::size_t Server::start(std::string_view address) {
  options_.output.write(kBanner);
  std::unique_ptr<server::HttpServer> opened;
  try {
    opened = listen(address);
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  options_.output.write("\u21e8 http server started on " + opened->address() + "\n");
  {
    // Set once, under the lock requestStop() reads it with; only this thread uses it otherwise.
    std::lock_guard lock(stopMutex_);
    http_ = std::move(opened);
    // A stop asked for before this point found no listener and left just the flag; without this
    // check it would be lost.
    if (stopRequested_) http_->requestStop();
  }
  try {
    // Runs outside the lock, or requestStop() would wait for it forever.
    http_->serve();
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  {
    std::lock_guard lock(stopMutex_);
    // Serving that ends without a stop request counts as a failure.
    if (!stopRequested_) fatal("http server stopped");
  }
  // The server stays: a connection cut at the bound may still be in its handler.
  return http_->drain(options_.stopGrace);
}

void Server::requestStop() {
  std::lock_guard lock(stopMutex_);
  stopRequested_ = true;
  if (http_) http_->requestStop();
}

void Server::fatal(const std::string& message) {
  options_.output.write(frameworkLogLine("FATAL", message));
  // _Exit() need not flush C streams, so it is done here.
  std::fflush(nullptr);
  // Like a fatal log record elsewhere: end at once, without running destructors under the feet of
  // threads that are still working.
  std::_Exit(1);
}

}  // namespace web
