#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server/http_server.h"
#include "core/server/http_types.h"
#include "gateway/gateway_context.h"

// The Sigfox callback listener: error callbacks release a device's sequence number at Sigfox,
// data callbacks carry one message that takes the road of a polled one.
namespace gateway {

// A route that cannot be registered: empty, or registered twice.
class RouteError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The listener's routes: a route ending in "/" serves every path below it, any other route
// exactly its own path; the longest matching route wins; any method.
class CallbackRoutes {
 public:
  using Handler = std::function<server::Response(const server::Request&)>;

  // Throws RouteError for an empty route or one already registered.
  void add(std::string route, Handler handler);
  // The handler of `path`, or nullptr when no route serves it.
  const Handler* match(std::string_view path) const;

  // Answers `request` by its route; paths no route serves get 404.
  server::Response dispatch(const server::Request& request) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The server's not-found answer: 404 "404 page not found".
server::Response notFound();

// Answers 201 with {"message":..., "code":...}.
server::Response callbackSuccess(std::string_view message, std::string_view code);
// Answers 500 with {"message":..., "code":...}.
server::Response callbackError(std::string_view message, std::string_view code);

// Whether `request` may be served: always when no callback secret is set, otherwise only with
// the header "Authorization" exactly "Bearer " and the secret (compared in constant time).
bool callbackAuthorized(const Configuration& config, const server::Request& request);
// The answer to a callback without the secret: 401 {"message":"unauthorized callback", ...}.
server::Response unauthorizedCallback();

// The error callback: releases the sequence number of the body's "sourceId"; always 201.
server::Response handleSigfoxMessage(const GatewayContext& context, const server::Request& request);
// The data callback: looks the device up on the platform and processes its message.
server::Response handleSigfoxDataMessage(const GatewayContext& context,
                                         const server::Request& request);

// Releases the device's sequence number through Sigfox's version 1 interface.
void disengageSeqNumber(const GatewayContext& context, const std::string& deviceId);
// The same through Sigfox's version 2 interface.
void disengageV2SeqNumber(const GatewayContext& context, const std::string& deviceId);

// The two routes (SigfoxRoute and SigfoxDataRoute) with their handlers behind the callback
// secret check; throws RouteError when they cannot be registered.
CallbackRoutes makeCallbackRoutes(const GatewayContext& context);

// The listener's limits from the settings (a limit of 0 or less counts as its default), with
// refused connections written as one warn record at most once a second.
server::ServerOptions callbackServerOptions(const Configuration& config);

// Registers the routes and opens the listener on IOTPort (empty: port 80 on all interfaces) with
// callbackServerOptions; throws RouteError or server::ListenError.
std::unique_ptr<server::HttpServer> startCallbackServer(const GatewayContext& context);

// The callback listener as the program runs it: ListenSigfoxData serves it on a thread of its own,
// and the main thread stops it.
class CallbackListener {
 public:
  // Stops accepting and closes the idle connections; requests in progress are still answered.
  // Asked before the listener started, it never serves.
  void requestStop();
  bool stopRequested() const;
  // Waits at most `grace` for the connections still served, cuts the rest and gives how many it
  // had to cut.
  std::size_t drain(std::chrono::milliseconds grace);

  // Takes the started server; nullptr when a stop was asked for first (the server is then closed).
  server::HttpServer* attach(std::unique_ptr<server::HttpServer> server);

 private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::unique_ptr<server::HttpServer> server_;
};

// Serves the callbacks until `listener` is asked to stop, then returns. When the listener cannot
// start, or stops without being asked to, it logs "Could not start Sigfox callback. [%v]" and ends
// the process with "Sigfox callback is required." on standard error and status 2.
void ListenSigfoxData(const GatewayContext& context, CallbackListener& listener);

}  // namespace gateway
