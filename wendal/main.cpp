// vorl-wendal, the key service: keys log in, download and confirm their transactions, upload
// their lock events and sync their configuration; every domain action is relayed to the platform.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log/line_writer.h"
#include "core/options/options.h"
#include "core/server/stop_signals.h"
#include "core/text/ascii.h"
#include "core/web/bearer_token.h"
#include "core/web/recover.h"
#include "core/web/request_logger.h"
#include "core/web/server.h"
#include "strell/basic_authentication.h"
#include "strell/http_service_pool.h"
#include "wendal/common/config.h"
#include "wendal/controller/setup.h"
#include "wendal/handler/event_handlers.h"
#include "wendal/handler/handler_config.h"
#include "wendal/handler/orvan_handler.h"
#include "wendal/handler/orvan_service.h"
#include "wendal/logging/logging.h"
#include "wendal/service/event_service.h"
#include "wendal/service/key_service.h"
#include "wendal/service/login_service.h"
#include "wendal/service/transaction_service.h"

namespace {

constexpr std::string_view kVersion = "1.0.4";
constexpr std::string_view kBuildDate = "2019-07-18 13:22:00";
// Becomes the `app` member of the log records, except at the debug level.
constexpr std::string_view kAppName = "tolvane";
constexpr std::string_view kApiPrefix = "/wendal/api/v1";

options::OptionSet commandLineOptions() {
  options::OptionSet set;
  set.text("config", "config.yaml", "Configuration file")
      .flag("version", "Displays the application version.")
      .text("level", "INFO", "Level debugging enabled accross the board. [debug,info,warn,error]")
      .text("format", "pretty", "Debug output format");
  return set;
}

// An empty signing key would let anyone forge a session token, so the service does not start
// without one.
void refuseEmptySecret(const common::Config& config, const std::string& path) {
  // Runs before any pool or route is set up. The fatal record is written whatever level was
  // chosen, as no level option drops it.
  if (!config.JWT.Secret.empty()) return;
  LOG_FATAL()
      .str("module", "main")
      .str("configFile", path)
      .msg(
          "The setting [secret] of section [jwt] is empty: session tokens could be forged. Set "
          "it to a long random text.");
  std::exit(1);  // not reached: a fatal record ends the process
}

// HS256 wants a key of at least its own 256 bits; a shorter one is easier to guess, which would
// let anyone forge session tokens. Such a secret is still used, with a warning.
constexpr std::size_t kShortestGoodSecret = 32;

void warnAboutShortSecret(const common::Config& config, const std::string& path) {
  if (config.JWT.Secret.size() >= kShortestGoodSecret) return;
  LOG_WARN()
      .str("module", "main")
      .str("configFile", path)
      .msg("The setting [secret] of section [jwt] is shorter than " +
           std::to_string(kShortestGoodSecret) +
           " bytes: session tokens are easier to forge. Set it to a long random text.");
}

// The HTTP server's limits from section application, and its refusals written as records.
web::ServerOptions serverOptions(const common::Config& config) {
  const common::ServerLimits limits = common::serverLimits(config.App);
  web::ServerOptions options;
  options.core.bodyLimit = limits.bodyLimit;
  options.core.headerTimeout = limits.headerTimeout;
  options.core.bodyTimeout = limits.bodyTimeout;
  options.core.sendTimeout = limits.sendTimeout;
  options.core.idleTimeout = limits.idleTimeout;
  options.stopGrace = limits.stopTimeout;
  // Kept back from the connections: the pools' workers with a connection each, the expiry task,
  // and room for the logs and the libraries.
  const auto workers = [](std::int64_t max) {
    return static_cast<std::size_t>(std::max<std::int64_t>(max, 1));
  };
  const std::size_t pools = workers(config.OrvandSettings.Max) + workers(config.LoginSettings.Max);
  options.core.reservedThreads = 64 + pools;
  options.core.reservedDescriptors = 64 + pools;
  // A connection's socket, and the cache file one of its requests may have open.
  options.core.descriptorsPerConnection = 2;
  options.core.reportRefused = [](std::size_t refused, std::size_t cap) {
    LOG_WARN()
        .str("module", "main")
        .num("refused", static_cast<std::int64_t>(refused))
        .num("limit", static_cast<std::int64_t>(cap))
        .msg(fmt::format("Refused connections above the limit. [{} refused, at most {} served]",
                         refused, cap));
  };
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of the access log or of the log records that goes away must not end the service: a
  // write into a pipe without a reader then fails instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT stop the service in order (see the end of main); blocked before the pools
  // and the cache start their threads, which inherit the mask.
  server::blockStopSignals();

  const options::Values values = options::parseOrExit(commandLineOptions(), argc, argv);
  if (values.flag("version")) {
    logging::writeStandardOutput("Vorl-Wendar\nVersion: " + std::string(kVersion) + "\n");
    return 0;
  }

  logging::initLogging(text::asciiLower(values.text("level")),
                       text::asciiLower(values.text("format")), kAppName);
  LOG_INFO().msg("Tolvane Version: [" + std::string(kVersion) + "] starting.");

  const std::string& configPath = values.text("config");
  const common::Config config = common::readConfig(configPath);
  refuseEmptySecret(config, configPath);
  warnAboutShortSecret(config, configPath);

  web::Server e(serverOptions(config));
  e.use(web::requestLogger());
  e.use(web::recoverPanics());

  // A pool that cannot start its workers (too few threads or too little memory for its max) ends
  // the program, naming the pool.
  const auto startPool = [](std::string_view name, const strell::HttpSettings& settings,
                            std::shared_ptr<strell::ILoginProvider> loginProvider) {
    strell::CreatedPool created = strell::CreateHttpServicePool(settings, std::move(loginProvider));
    if (created.pool) return created.pool;
    LOG_FATAL()
        .str("module", "main")
        .str("pool", name)
        .num("max", settings.Max)
        .msg("Could not start the HTTP pool [" + std::string(name) + "] with max [" +
             std::to_string(settings.Max) + "]. [" + created.error + "]");
    std::exit(1);  // not reached: a fatal record ends the process
  };
  const auto orvandPool =
      startPool("orvand", config.OrvandSettings, std::make_shared<strell::BasicAuthentication>());
  const auto plainPool = startPool("plain", config.LoginSettings, nullptr);

  service::OrvanLoginService loginService(*plainPool, config.App.HashPassword);
  service::OrvanKeyService keyService(*orvandPool);
  service::OrvanTransactionService transactionService(*orvandPool);
  handler::OrvanService orvanService(*orvandPool);
  const handler::HandlerConfig handlerConfig{config.App.UpdateCommsError};
  handler::OrvanHandler orvanHandler(handler::NewHandlerTable(), handlerConfig, orvanService);
  service::OrvanEventService eventService(orvanHandler);

  const std::string version(kVersion);
  const std::string buildDate(kBuildDate);
  controller::SetupLoginController(e, loginService, keyService, config, version, buildDate);

  web::Group& api = e.group(std::string(kApiPrefix));
  api.use(web::bearerToken(config.JWT.Secret));

  controller::SetupBuildController(e, api, version, buildDate);
  controller::SetupRefreshController(e, api, config);
  const auto cache =
      controller::SetupTransactionController(e, api, config, transactionService, keyService);
  controller::SetupEventController(e, api, config, eventService, keyService, orvanHandler);
  controller::SetupConfigController(e, api, config, keyService);

  static std::atomic<int> stopSignal{0};
  server::onStopSignal([&e](int signal) {
    stopSignal = signal;
    e.requestStop();
  });
  // Serves until a stop signal (status 1 when listening fails), then lets requests in progress
  // finish. What the cache holds is written whole or not at all, so a request cut at the bound
  // loses nothing already stored.
  const std::size_t cut = e.start(config.App.Listen);
  cache->stopExpiryTask();
  LOG_INFO()
      .str("module", "main")
      .num("cut", static_cast<std::int64_t>(cut))
      .msg(fmt::format("Stopped on signal [{}]. [{} connections cut]", strsignal(stopSignal), cut));
  std::fflush(nullptr);
  // Pool workers may still wait on the platform for a cut request: end without waiting for them.
  std::_Exit(0);
}
