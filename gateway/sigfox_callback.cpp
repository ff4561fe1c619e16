#include "gateway/sigfox_callback.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/server/listen_address.h"
#include "core/text/percent.h"
#include "gateway/redact.h"
#include "gateway/sigfox_collect.h"
#include "gateway/sigfox_records.h"

namespace gateway {
namespace {

constexpr std::string_view kModuleSigfox = "sigfox";
constexpr std::string_view kModuleOrvan = "sigfox-orvan";
constexpr std::string_view kModuleRegister = "register";

server::Response jsonAnswer(int status, std::string_view message, std::string_view code,
                            std::string_view fallback, std::string_view failureRecord) {
  server::Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  const json::EncodeResult encoded =
      json::encode(sigfoxCallbackResponse{std::string(message), std::string(code)});
  if (encoded) {
    response.body = encoded.text;
  } else {
    LOG_ERROR()
        .str("module", kModuleSigfox)
        .msg(fmt::format("{} [{}]", failureRecord, *encoded.error));
    response.body = std::string(fallback);
  }
  return response;
}

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Equal texts of any length, in time that does not depend on where they differ: the digests of
// both are compared, so neither the content nor the length of the secret leaks.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  const Digest left = sha256(a);
  const Digest right = sha256(b);
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0 && a.size() == b.size();
}

// The Sigfox request of a sequence-number release, with its authentication.
http::Request sigfoxRequest(const Configuration& config, std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {
      {"Authorization", basicAuthorization(config.SigfoxUsername, config.SigfoxPassword)},
      {"Cache-Control", "no-cache"}};
  return request;
}

// Sends a release and writes the records every version shares; the answer, or nullopt when it
// failed to arrive in full.
std::optional<http::Result> sendRelease(const GatewayContext& context,
                                        const http::Request& request) {
  const http::Result result = context.sharedClient.perform(request);
  if (!result.answered()) {
    LOG_ERROR()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Could NOT perform disengage request. [{}]",
                         exchangeFailure(request, result)));
    return std::nullopt;
  }
  if (result.bodyCutOff) {
    LOG_ERROR()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Could NOT read response. [{}]", exchangeFailure(request, result)));
    return std::nullopt;
  }
  LOG_DEBUG()
      .str("module", kModuleSigfox)
      .msg(fmt::format("Disengage response: [{{{} HTTP/1.1 {}}}]", statusText(result),
                       formatHeaderMap(result.headers)));
  LOG_DEBUG()
      .str("module", kModuleSigfox)
      .msg(fmt::format("Disengage body: [{}]", maskKeyMembers(result.body)));
  return result;
}

// Decodes a callback body into `record` as far as it reads; a body that does not decode is an
// error record, one that does shows the record as `shownAs: [...]`.
template <class Record>
void decodeCallbackBody(std::string_view body, Record& record, std::string_view shownAs) {
  if (const json::DecodeResult decoded = json::decodeStream(body, record); !decoded) {
    LOG_ERROR()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Error with JSON conversion: [{}]", decoded.message()));
  } else {
    LOG_DEBUG()
        .str("module", kModuleSigfox)
        .msg(fmt::format("{}: [{}]", shownAs, json::printV(record)));
  }
}

// A data callback whose device look-up at the platform failed: the error record and the answer.
server::Response lookupFailed(std::string_view record, std::string_view message,
                              std::string_view code) {
  LOG_ERROR().str("module", kModuleOrvan).msg(record);
  return callbackError(message, code);
}

// A route's handler behind the callback secret.
CallbackRoutes::Handler guarded(const GatewayContext& context,
                                server::Response (*handler)(const GatewayContext&,
                                                            const server::Request&)) {
  return [&context, handler](const server::Request& request) {
    if (!callbackAuthorized(context.config, request)) {
      LOG_WARN()
          .str("module", kModuleSigfox)
          .msg(fmt::format("Refused Sigfox callback without valid authorization. [{}]",
                           request.path()));
      return unauthorizedCallback();
    }
    return handler(context, request);
  };
}

}  // namespace

void CallbackRoutes::add(std::string route, Handler handler) {
  if (route.empty()) throw RouteError("http: invalid pattern");
  for (const auto& [registered, unused] : routes_) {
    if (registered == route) throw RouteError("http: multiple registrations for " + route);
  }
  routes_.emplace_back(std::move(route), std::move(handler));
}

const CallbackRoutes::Handler* CallbackRoutes::match(std::string_view path) const {
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [route, handler] : routes_) {
    const bool serves = route.back() == '/' ? path.starts_with(route) : path == route;
    if (serves && route.size() > bestLength) {
      best = &handler;
      bestLength = route.size();
    }
  }
  return best;
}

server::Response CallbackRoutes::dispatch(const server::Request& request) const {
  if (const Handler* handler = match(request.path())) return (*handler)(request);
  return notFound();
}

server::Response notFound() {
  server::Response response;
  response.status = 404;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
  return response;
}

server::Response callbackSuccess(std::string_view message, std::string_view code) {
  return jsonAnswer(201, message, code, "successfully handled callback",
                    "Could not marshal success response");
}

server::Response callbackError(std::string_view message, std::string_view code) {
  return jsonAnswer(500, message, code, "could not handle callback",
                    "Could not marshal error response");
}

bool callbackAuthorized(const Configuration& config, const server::Request& request) {
  if (config.SigfoxCallbackSecret.empty()) return true;
  const std::string* given = request.headers.find("Authorization");
  if (given == nullptr) return false;
  return constantTimeEquals(*given, "Bearer " + config.SigfoxCallbackSecret);
}

server::Response unauthorizedCallback() {
  return jsonAnswer(401, "unauthorized callback", "ERR_UNAUTHORIZED", "unauthorized callback",
                    "Could not marshal error response");
}

server::Response handleSigfoxMessage(const GatewayContext& context,
                                     const server::Request& request) {
  LOG_DEBUG().str("module", kModuleSigfox).msg("Handle Sigfox Message");
  SigfoxSourceIDStruct source;
  decodeCallbackBody(request.body, source, "Sigfox device error message");
  if (!source.SourceID.empty()) {
    LOG_INFO()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Received message from Sigfox. SourceId: [{}]", source.SourceID));
    if (!context.config.SigfoxVersion.empty()) {
      disengageV2SeqNumber(context, source.SourceID);
    } else {
      disengageSeqNumber(context, source.SourceID);
    }
  }
  return callbackSuccess("disengage handled successfully", "SUCCESS");
}

server::Response handleSigfoxDataMessage(const GatewayContext& context,
                                         const server::Request& request) {
  LOG_DEBUG().str("module", kModuleSigfox).msg("Handle Sigfox Data Message");
  SigfoxDataMessage message;
  decodeCallbackBody(request.body, message, "Sigfox device message");
  LOG_INFO()
      .str("module", kModuleSigfox)
      .msg(fmt::format("Sigfox data callback for [{}] received on [{}] value: [{}].",
                       message.Device, message.Time, message.Data));

  const http::Request lookup =
      platformGet(context.config, fmt::format("/orvanservice/iot/device?euid={}&offset={}&limit={}",
                                              text::escapeQueryValue(message.Device), 0, 1));
  const http::Result result = context.sharedClient.perform(lookup);
  if (!result.answered()) {
    return lookupFailed(
        fmt::format("Could not request devices from Orvan. [{}]", exchangeFailure(lookup, result)),
        "orvan device request failed", "ERR_ORVAN_DEVICE_REQ_FAILED");
  }
  if (result.bodyCutOff) {
    return lookupFailed(
        fmt::format("Could not read response from Orvan. [{}]", exchangeFailure(lookup, result)),
        "could not read device response", "ERR_ORVAN_DEVICE_READ_ERROR");
  }
  const OrvanDevicePage page = readOrvanDevicePage(result.body);
  if (page.fault == OrvanDevicePage::Fault::Envelope) {
    return lookupFailed(fmt::format("Could not parse Orvan generic result frame. [{}]", page.error),
                        "could not unmarshal orvan device response",
                        "ERR_ORVAN_DEVICE_RESPONSE_INVALID");
  }
  if (page.fault == OrvanDevicePage::Fault::Pagination) {
    return lookupFailed(fmt::format("Could not parse Orvan pagination frame. [{}]", page.error),
                        "device pagination error", "ERR_ORVAN_DEVICE_PAGINATION");
  }
  // An undecodable list counts as no device.
  if (page.devices.empty()) {
    LOG_WARN()
        .str("module", kModuleOrvan)
        .msg(fmt::format(
            "Data callback received on a device [{}] that does NOT exist on this Orvan.",
            message.Device));
    return callbackSuccess("callback handled successfully", "SUCCESS");
  }

  SigfoxMessageStruct polled;
  polled.Device.ID = message.Device;
  polled.Time = message.Time;
  polled.Data = message.Data;
  polled.Snr = message.SNR;
  processSigfoxData(context, polled);
  return callbackSuccess("callback handled successfully", "SUCCESS");
}

void disengageSeqNumber(const GatewayContext& context, const std::string& deviceId) {
  const http::Request request = sigfoxRequest(
      context.config, "GET",
      context.sigfoxV1Base + "/api/devices/" + text::escapePathSegment(deviceId) + "/disengage");
  const std::optional<http::Result> result = sendRelease(context, request);
  if (!result) return;
  if (result->status == 200) {
    LOG_INFO()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Successfully disengaged sequence number for Sigfox device [{}]",
                         deviceId));
  } else {
    LOG_ERROR()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Could NOT disengage sequence number for Sigfox device [{}]", deviceId));
  }
}

void disengageV2SeqNumber(const GatewayContext& context, const std::string& deviceId) {
  const http::Request request =
      sigfoxRequest(context.config, "POST",
                    fmt::format("{}/devices/{}/disengage", context.config.SigfoxURL,
                                text::escapePathSegment(deviceId)));
  const std::optional<http::Result> result = sendRelease(context, request);
  if (!result) return;
  if (result->status == 204) {
    LOG_INFO()
        .str("module", kModuleSigfox)
        .msg(fmt::format("v2 - Successfully disengaged sequence number for Sigfox device [{}]",
                         deviceId));
    return;
  }
  LOG_ERROR()
      .str("module", kModuleSigfox)
      .str("deviceID", deviceId)
      .msg(fmt::format("Could NOT disengage sequence number for Sigfox device [{}]", deviceId));
  sigfoxErrorMessage reply;
  if (const json::DecodeResult decoded = json::decode(result->body, reply); !decoded) {
    LOG_ERROR()
        .str("module", kModuleRegister)
        .str("deviceID", deviceId)
        .msg(fmt::format("Could not unmarshal error response |{}|. {}",
                         maskKeyMembers(result->body), decoded.message()));
    reply = sigfoxErrorMessage{};
  }
  LOG_ERROR()
      .str("module", kModuleRegister)
      .str("deviceID", deviceId)
      .msg(fmt::format("Error message [{}]", reply.Message));
  for (const sigfoxError& item : reply.Errors) {
    LOG_ERROR()
        .str("module", kModuleRegister)
        .str("deviceID", deviceId)
        .msg(fmt::format("Sub-error [{}]", item.String()));
  }
}

CallbackRoutes makeCallbackRoutes(const GatewayContext& context) {
  CallbackRoutes routes;
  routes.add(context.config.SigfoxRoute, guarded(context, &handleSigfoxMessage));
  routes.add(context.config.SigfoxDataRoute, guarded(context, &handleSigfoxDataMessage));
  return routes;
}

server::ServerOptions callbackServerOptions(const Configuration& config) {
  const auto limit = [](std::int64_t setting, std::int64_t fallback) {
    return setting > 0 ? setting : fallback;
  };
  server::ServerOptions options;
  options.bodyLimit = static_cast<std::uint64_t>(limit(config.BodyLimit, kDefaultBodyLimit));
  options.headerTimeout =
      settingSeconds(limit(config.HeaderTimeoutSeconds, kDefaultHeaderTimeoutSeconds));
  options.bodyTimeout =
      settingSeconds(limit(config.BodyTimeoutSeconds, kDefaultBodyTimeoutSeconds));
  options.sendTimeout =
      settingSeconds(limit(config.SendTimeoutSeconds, kDefaultSendTimeoutSeconds));
  options.idleTimeout =
      settingSeconds(limit(config.IdleTimeoutSeconds, kDefaultIdleTimeoutSeconds));
  options.reportRefused = [](std::size_t refused, std::size_t cap) {
    LOG_WARN()
        .str("module", kModuleSigfox)
        .msg(fmt::format("Refused callback connections above the limit. [{} refused, at most {} "
                         "at once]",
                         refused, cap));
  };
  return options;
}

std::unique_ptr<server::HttpServer> startCallbackServer(const GatewayContext& context) {
  auto routes = std::make_shared<const CallbackRoutes>(makeCallbackRoutes(context));
  const std::string address = context.config.IOTPort.empty() ? ":80" : context.config.IOTPort;
  return server::HttpServer::listen(
      address,
      [routes](server::Request& request, const server::ConnectionInfo&) {
        return routes->dispatch(request);
      },
      callbackServerOptions(context.config));
}

void CallbackListener::requestStop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  if (server_) server_->requestStop();
}

bool CallbackListener::stopRequested() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t CallbackListener::drain(std::chrono::milliseconds grace) {
  server::HttpServer* server = nullptr;
  {
    // A drain is a stop: the serving thread must see it as asked for.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    server = server_.get();
  }
  // The server, once attached, lives as long as this object.
  return server != nullptr ? server->drain(grace) : 0;
}

server::HttpServer* CallbackListener::attach(std::unique_ptr<server::HttpServer> server) {
  std::lock_guard lock(mutex_);
  if (stopping_) return nullptr;
  server_ = std::move(server);
  return server_.get();
}

void ListenSigfoxData(const GatewayContext& context, CallbackListener& listener) {
  LOG_DEBUG().str("module", kModuleSigfox).msg("Started listening for Sigfox data");
  std::string failure;
  bool served = false;
  try {
    server::HttpServer* server = listener.attach(startCallbackServer(context));
    if (server == nullptr) return;
    served = true;
    server->serve();
    failure = "the listener stopped";
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // An orderly stop ends serving; only a listener that stops by itself ends the process.
  if (served && listener.stopRequested()) return;
  LOG_ERROR()
      .str("module", kModuleSigfox)
      .msg(fmt::format("Could not start Sigfox callback. [{}]", failure));
  std::fputs("Sigfox callback is required.\n", stderr);
  std::fflush(stderr);
  // The poll thread may be mid-pass: end at once, without running destructors under it.
  std::_Exit(2);
}

}  // namespace gateway
