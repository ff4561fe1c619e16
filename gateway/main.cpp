// orvan-vezo: the IoT device gateway. Collects Sigfox messages by polling and by callback, turns
// their payloads into update frames for the platform, and runs the platform's pending device
// registrations and deletions.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/log/line_writer.h"
#include "core/options/options.h"
#include "core/server/stop_signals.h"
#include "core/text/ascii.h"
#include "gateway/configuration.h"
#include "gateway/gateway_context.h"
#include "gateway/orvan_client.h"
#include "gateway/pass_steps.h"
#include "gateway/poll_loop.h"
#include "gateway/sigfox_callback.h"
#include "wendal/logging/logging.h"

namespace {

constexpr const char* kVersion = "1.0.6";
constexpr const char* kApplicationName = "orvan-vezo";

options::OptionSet gatewayOptions() {
  options::OptionSet set;
  set.flag("version", "Show application version and bail out.")
      .text("config", "/etc/orvan-iot/config.json", "Set config file location")
      .text("level", "INFO", "Level debugging enabled accross the board. [debug,info,warn,error]")
      .text("format", "pretty", "Debug output format")
      .text("proxy", "", "Proxy");
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  // A log reader that goes away (the far end of a pipe) must not end the service: writes to it
  // then fail with EPIPE, which the writers ignore, instead of raising SIGPIPE. The stop signals
  // are blocked so that only the stop thread receives them. Both set before any thread exists, so
  // every thread inherits them.
  std::signal(SIGPIPE, SIG_IGN);
  server::blockStopSignals();

  const options::Values values = options::parseOrExit(gatewayOptions(), argc, argv);
  if (values.flag("version")) {
    logging::writeStandardOutput(fmt::format("Version: {}\n", kVersion));
    return 0;
  }

  // A bad proxy option is reported before logging is set up; the client itself is made once the
  // settings give its time limit, before any other thread exists, and never replaced.
  const gateway::SharedClientSetting sharedSetting = gateway::readProxyOption(values.text("proxy"));

  logging::initLogging(text::asciiLower(values.text("level")),
                       text::asciiLower(values.text("format")), kApplicationName);

  static gateway::Configuration config;
  const std::string& path = values.text("config");
  if (const std::optional<std::string> error = gateway::loadConfiguration(path, config)) {
    LOG_ERROR().msg(fmt::format("Could not read config from [{}]", path));
    std::fputs((*error + "\n").c_str(), stderr);
    return 2;
  }
  gateway::logDigitalInputConfiguration(config);
  gateway::fillDefaults(config);

  const std::chrono::milliseconds exchangeTimeout =
      gateway::settingSeconds(config.ExchangeTimeoutSeconds);
  static const std::unique_ptr<gateway::IHttpClient> sharedClient =
      gateway::NewSharedClient(sharedSetting, exchangeTimeout);
  static gateway::DefaultClientFactory clients(exchangeTimeout);
  static const gateway::GatewayContext context{
      .config = config,
      .sharedClient = *sharedClient,
      .clients = clients,
      .sigfoxV1Base = gateway::sigfoxV1BaseUrl(),
  };

  static gateway::StopSignal pollStop;
  static gateway::CallbackListener listener;
  // The first stop signal ends the poll loop at its next step boundary and the listener's
  // accepting; later ones stay pending and change nothing.
  server::onStopSignal([](int) {
    // The listener first: once the loop has stopped, main drains it at once.
    listener.requestStop();
    pollStop.request();
  });
  std::thread([] { gateway::ListenSigfoxData(context, listener); }).detach();

  const std::chrono::seconds pause = gateway::pollPause(config.PollFreqMinute);
  gateway::runPollLoopUntil(gateway::makePassSteps(context), pause, pollStop);

  const std::size_t cut = listener.drain(gateway::settingSeconds(config.StopTimeoutSeconds));
  LOG_INFO().msg(fmt::format("Stopped. [{} connection(s) cut off]", cut));
  std::fflush(nullptr);
  // A callback that was cut off may still be at work on its thread: end without running
  // destructors under it.
  std::_Exit(0);
}
