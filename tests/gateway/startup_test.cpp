// Start-up of the real gateway: options, settings file and environment, the proxy option and a
// listener that cannot start.

#include <string>
#include <vector>

#include "core/http/curl_exchange.h"
#include "tests/fakes/loopback_ports.h"
#include "tests/gateway/e2e_fixture.h"

namespace gateway_e2e {
namespace {

using StartupTest = GatewayE2E;

// The path names no file, so a zero status with nothing on standard error shows that the option is
// answered before settings are opened. Had the file been tried, the run would end with status 2,
// as the cases for unreadable settings do.
TEST_F(StartupTest, VersionPrintsOneLineAndReadsNoSettings) {
  GatewayProcess& gateway = startWith({"-version", "-config", "/nonexistent/config.json"});
  EXPECT_EQ(gateway.waitForExit(), 0);
  EXPECT_EQ(gateway.standardOutput(), "Version: 1.0.6\n");
  EXPECT_EQ(gateway.standardError(), "");
  EXPECT_EQ(platform_.peer().requestCount(), 0u);
}

TEST_F(StartupTest, BadOptionOrHelpPrintsUsageWithStatusTwo) {
  // The three lists reach the usage text by different ways: an unknown option, a request for help,
  // and a known option with its value missing. Help also ends with status 2, not 0, and writes to
  // standard error, so standard output stays empty for all three.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-nope"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"--config"}}) {
    GatewayProcess& gateway = startWith(arguments);
    EXPECT_EQ(gateway.waitForExit(), 2) << arguments[0];
    const std::string usage = gateway.standardError();
    EXPECT_NE(usage.find("Set config file location"), std::string::npos) << usage;
    EXPECT_NE(usage.find("/etc/orvan-iot/config.json"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Show application version and bail out."), std::string::npos) << usage;
    EXPECT_NE(usage.find("Level debugging enabled accross the board. [debug,info,warn,error]"),
              std::string::npos);
    EXPECT_EQ(gateway.standardOutput(), "");
  }
}

TEST_F(StartupTest, SettingsThatCannotBeReadEndWithStatusTwo) {
  struct Case {
    std::string name;
    std::string content;  // empty: no file at all
    std::string errorPart;
  };
  const std::vector<Case> cases = {
      {"missing.json", "", "No such file or directory"},
      {"broken.json", "{ \"OrvanURL\": ", "not valid JSON: line 1, column 14: "},
      {"broken.yaml", "OrvanURL: [", "not valid YAML: line 1, column 1: "},
      {"wrong.json", R"({"PollFreqMinute": "soon"})", "PollFreqMinute"},
  };
  for (const Case& c : cases) {
    const std::string path =
        c.content.empty() ? dir_.path() + "/" + c.name : dir_.write(c.name, c.content);
    GatewayProcess& gateway = startWith({"-config", path, "-format", "json"});
    EXPECT_EQ(gateway.waitForExit(), 2) << c.content;
    const nlohmann::json record = gateway.record("Could not read config from [" + path + "]");
    ASSERT_TRUE(record.is_object()) << gateway.standardError();
    EXPECT_EQ(record["level"], "error");
    EXPECT_EQ(record["app"], "orvan-vezo");
    EXPECT_FALSE(record.contains("module"));
    EXPECT_NE(gateway.standardError().find(c.errorPart), std::string::npos)
        << gateway.standardError();
    EXPECT_EQ(gateway.standardError().find("yaml-cpp"), std::string::npos)
        << gateway.standardError();
  }
  EXPECT_EQ(platform_.peer().requestCount(), 0u);
}

TEST_F(StartupTest, ListenerThatCannotStartEndsWithStatusTwo) {
  struct Case {
    std::string setting;
    nlohmann::json value;
  };
  // The first case takes the port on which the fake platform is already listening, so binding must
  // fail. The second has no numeric port. The last two give route values that the listener has to
  // refuse, one of them empty.
  const std::vector<Case> cases = {
      {"IOTPort", "127.0.0.1:" + std::to_string(platform_.peer().port())},  // in use
      {"IOTPort", "127.0.0.1:not-a-port"},
      {"SigfoxRoute", ""},
      {"SigfoxDataRoute", "/sigfox/error"},
  };
  for (const Case& c : cases) {
    // The fixture's settings are copied here and put back at the end of the pass, so that a case
    // differs from the normal settings in one entry only. The checks in between are EXPECT, which
    // let the loop reach that restore after a failure.
    const nlohmann::json saved = settings_;
    settings_[c.setting] = c.value;
    GatewayProcess& gateway = start();
    EXPECT_EQ(gateway.waitForExit(), 2) << c.setting << "=" << c.value;
    const std::string errors = gateway.standardError();
    EXPECT_NE(errors.find("Sigfox callback is required.\n"), std::string::npos) << errors;
    bool recorded = false;
    for (const nlohmann::json& record : gateway.records()) {
      // The text inside the brackets depends on the cause, so the record is matched by its prefix
      // and module. The empty default lets records without a message or module pass through the
      // search without throwing.
      const std::string message = record.value("message", "");
      recorded = recorded || (message.starts_with("Could not start Sigfox callback. [") &&
                              record.value("module", "") == "sigfox");
    }
    EXPECT_TRUE(recorded) << errors;
    settings_ = saved;
  }
}

// The child keeps none of the test's descriptors: the fake peers' listeners stay the test's, and
// the one port the gateway listens on is its callback listener.
TEST_F(StartupTest, TheGatewayListensOnItsCallbackPortAlone) {
  GatewayProcess& gateway = start();
  ASSERT_TRUE(waitForListener());
  EXPECT_EQ(fakes::listeningPorts(gateway.pid()), std::vector<unsigned short>{listenPort_});
}

TEST_F(StartupTest, YamlSettingsWithLowerCaseKeys) {
  const std::string yaml = "orvanurl: " + platform_.url() + "\niotport: " + kAnyLoopbackPort +
                           "\nsigfoxroute: /sigfox/error\npollfreqminute: 1\n";
  GatewayProcess& gateway = startWith({"-config", dir_.write("config.yaml", yaml)});
  ASSERT_TRUE(platform_.waitForDevicePageRequests(1));
  ASSERT_TRUE(waitForListener());
  // The data route took its default.
  const auto answer = post("/sigfox/data", R"({"device":"X","data":"00","time":1})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_FALSE(gateway.waitForExit(std::chrono::milliseconds(0)));
}

TEST_F(StartupTest, EnvironmentOverridesTheFileByExactFieldName) {
  // The file's URL leads away from the fake platform, so requests can arrive there only if the
  // environment's value wins. The lower-case variable points elsewhere too: taking it would also
  // leave the platform without requests, although file keys do match in lower case.
  settings_["OrvanURL"] = "http://127.0.0.1:1";
  settings_["PollFreqMinute"] = 1;
  environment_["OrvanURL"] = platform_.url();
  environment_["PollFreqMinute"] = "-1";  // no pause: passes follow each other
  environment_["orvanurl"] = "http://127.0.0.1:2";
  environment_["DigitalInputs"] = "[]";
  start();
  // Three page requests tell the two poll values apart: with the file's value of 1 there would be
  // a minute's pause after the first pass, while -1 lets them follow at once.
  EXPECT_TRUE(platform_.waitForDevicePageRequests(3));
}

TEST_F(StartupTest, PollPeriodThatIsNotANumberIsIgnored) {
  environment_["PollFreqMinute"] = "five";
  GatewayProcess& gateway = start();
  ASSERT_TRUE(platform_.waitForDevicePageRequests(1));
  ASSERT_TRUE(waitForListener());
  // One pass, then a pause of a minute: a callback is served meanwhile, no second pass starts.
  ASSERT_TRUE(post("/sigfox/error", "{}"));
  EXPECT_EQ(platform_.devicePageRequests().size(), 1u);
  EXPECT_FALSE(gateway.waitForExit(std::chrono::milliseconds(0)));
}

TEST_F(StartupTest, EmptyConfigOptionTakesTheEnvironmentAlone) {
  environment_["OrvanURL"] = platform_.url();
  environment_["IOTPort"] = kAnyLoopbackPort;
  environment_["SigfoxRoute"] = "/sigfox/error";
  startWith({"-config", ""});
  EXPECT_TRUE(platform_.waitForDevicePageRequests(1));
  EXPECT_TRUE(waitForListener());
}

TEST_F(StartupTest, ShippedExampleSettingsStartTheGateway) {
  environment_["OrvanURL"] = platform_.url();
  environment_["SigfoxURL"] = sigfox_.url();
  environment_["IOTPort"] = kAnyLoopbackPort;
  GatewayProcess& gateway = startWith({"-config", EXAMPLE_CONFIG, "-format", "json"});
  ASSERT_TRUE(platform_.waitForDevicePageRequests(1));
  ASSERT_TRUE(waitForListener());
  EXPECT_TRUE(gateway.waitForRecord("DigitalInput1=Door [Invert true]"));
  EXPECT_EQ(platform_.devicePageRequests()[0].header("Authorization"),
            "Basic b3J2YW4taW90OmNoYW5nZS1tZQ==");  // orvan-iot:change-me
}

TEST_F(StartupTest, DigitalInputsAreLoggedInOrder) {
  GatewayProcess& gateway = start({"-format", "json"});
  // Waiting for the last of the expected lines first ensures that the earlier ones are already
  // written when the records are read.
  ASSERT_TRUE(gateway.waitForRecord("DigitalInput3=L3 [Invert <nil>]"));
  std::vector<std::string> messages;
  for (const nlohmann::json& record : gateway.records()) {
    const std::string message = record.value("message", "");
    if (message.starts_with("Digital")) messages.push_back(message);
  }
  // Comparing the whole list checks order and completeness together: a repeated, additional or
  // swapped line beginning with "Digital" fails it. An input without an invert setting is printed
  // as <nil>, which differs from false.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Digital input configuration:", "DigitalInput1=L1 [Invert <nil>]",
                          "DigitalInput2=L2 [Invert true]", "DigitalInput3=L3 [Invert <nil>]"}));
  EXPECT_EQ(gateway.record("Digital input configuration:")["app"], "orvan-vezo");
}

TEST_F(StartupTest, PrettyFormatWritesConsoleLines) {
  GatewayProcess& gateway = start({"-level", "INFO"});
  ASSERT_TRUE(platform_.waitForDevicePageRequests(1));
  // The platform sees the request before the gateway logs the result, so the output is polled for
  // up to 20 seconds. Running out of time only ends the loop; the expectation further down then
  // fails and shows the output.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gateway.standardError().find("Orvan has [0] devices(s) registered.") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string errors = gateway.standardError();
  // No format option is given, so this is the default output, with the level in green between
  // bars. The level option was written in capitals and is accepted.
  EXPECT_NE(errors.find("|\x1b[32mINFO\x1b[0m| "), std::string::npos) << errors;
  EXPECT_NE(errors.find("Orvan has [0] devices(s) registered."), std::string::npos) << errors;
  EXPECT_EQ(errors.find("{\"level\""), std::string::npos) << errors;
}

// A forwarding HTTP proxy on loopback: records what it is asked and fetches it directly.
class ForwardingProxy {
 public:
  ForwardingProxy() {
    peer_.setDefault(fakes::Answer{502, "unexpected"});
    peer_.onPrefix("*", "/", [](const fakes::RecordedRequest& request) {
      http::CurlExchange exchange;
      http::Request forwarded;
      forwarded.method = request.method;
      // A client that uses a proxy for plain HTTP sends the full URL as its request target, so the
      // target can serve as the address to fetch without being rebuilt.
      forwarded.url = request.target;
      // The onward request has to go straight to its destination. A proxy variable in the test's
      // own environment could otherwise divert it.
      forwarded.ignoreEnvironmentProxy = true;
      for (const auto& [name, value] : request.headers) {
        // Host and Content-Length are left for the new request to set, and Proxy-Connection
        // concerns only the hop to this proxy. Other headers, such as Authorization, pass on
        // unchanged.
        if (name != "Host" && name != "Proxy-Connection" && name != "Content-Length") {
          forwarded.headers.emplace_back(name, value);
        }
      }
      if (!request.body.empty() || request.method == "POST") forwarded.body = request.body;
      const http::Result result = exchange.perform(forwarded);
      // Only a request that got no answer becomes a 502 here. An error status from the destination
      // is a result like any other and is handed back with its body.
      if (!result.answered()) return fakes::Answer{502, "proxy could not forward"};
      return fakes::Answer{result.status, result.body};
    });
  }
  std::string url() const { return peer_.url(); }
  std::vector<fakes::RecordedRequest> requests() const { return peer_.requests(); }

 private:
  fakes::FakePeer peer_;
};

class ProxyOptionTest : public GatewayE2E {
 protected:
  void expectCollectionThroughTheProxy();
};

// Starts the gateway with the proxy option and checks that the collection step's requests went
// through the proxy and its frame directly to the platform.
void ProxyOptionTest::expectCollectionThroughTheProxy() {
  ForwardingProxy proxy;
  platform_.setRegisteredDevices({device(7, "P1", "PAC")});
  sigfox_.setMessages("P1", {fakes::SigfoxMessage{"P1", 100, "000511", 1, "1"}});
  start({"-proxy", proxy.url(), "-format", "json", "-level", "debug"});
  ASSERT_TRUE(platform_.waitForFrames(1));

  // The pending lists of the pass's later steps go through the shared client too; this test
  // follows the collection step alone.
  std::vector<std::string> proxied;
  for (const fakes::RecordedRequest& request : proxy.requests()) {
    if (request.target.find("/orvanservice/iot/register") != std::string::npos ||
        request.target.find("/orvanservice/iot/device/deletepanding") != std::string::npos)
      continue;
    proxied.push_back(request.target);
  }
  ASSERT_GE(proxied.size(), 2u);
  EXPECT_EQ(proxied[0], platform_.url() +
                            "/orvanservice/iot/device?DeviceType=3&DeviceRegistered=REGISTERED&"
                            "offset=0&limit=1000");
  EXPECT_TRUE(
      proxied[1].starts_with(sigfox_.url() + "/devices/P1/messages?since=1690000000&before="))
      << proxied[1];
  // The frame went directly to the platform.
  const auto uploads = platform_.requestsTo(fakes::FakePlatformIot::kUpdatePath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].target, "/orvanservice/iot/update");
}

TEST_F(ProxyOptionTest, CarriesTheSharedClientOnly) {
  expectCollectionThroughTheProxy();
}

// With the option, the environment's no-proxy list does not send the shared client's requests
// around the proxy, not even for the platform's own host.
TEST_F(ProxyOptionTest, IgnoresTheEnvironmentsNoProxyList) {
  environment_["NO_PROXY"] = "127.0.0.1,localhost";
  environment_["no_proxy"] = "127.0.0.1,localhost";
  expectCollectionThroughTheProxy();
}

TEST_F(StartupTest, ProxyThatDoesNotParseIsLoggedWithoutItsPasswordAndIgnored) {
  GatewayProcess& gateway =
      start({"-proxy", "http://proxyuser:hunter2@[broken", "-format", "json"});
  // The page request shows that the gateway carries on without the unusable proxy. The record is
  // written before the logging set-up, so it is already there when the records are read.
  ASSERT_TRUE(platform_.waitForDevicePageRequests(1));
  bool recorded = false;
  for (const nlohmann::json& record : gateway.records()) {
    const std::string message = record.value("message", "");
    if (!message.starts_with("Could not parse proxy URL [http://proxyuser:xxxxx@[broken]. "))
      continue;
    recorded = true;
    EXPECT_EQ(record["level"], "error");
    EXPECT_FALSE(record.contains("module"));
    EXPECT_FALSE(record.contains("app"));  // written before the logging set-up
    EXPECT_TRUE(record["time"].is_string());
  }
  EXPECT_TRUE(recorded) << gateway.standardError();
  // The search covers all of standard error, not just the matching record, so the password must
  // not appear in some other line either.
  EXPECT_EQ(gateway.standardError().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace gateway_e2e
