/*
 * Runs the deletion step against fake peers and checks what they received, what was logged and
 * what went to stdout. Tests of a whole pass set up the fakes first and then call pass(); the
 * others call deleteLoRaDevice() or sendSuccessfulDeletion() directly to look at one device. The
 * IDs confirmed at the platform fake are the main evidence that a deletion counted as done.
 */
#include "gateway/delete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/register_test_support.h"

namespace gateway {
namespace {

using fakes::Answer;
using testing::RegistrationTest;

class DeletionTest : public RegistrationTest {
 protected:
  // Passes the fake's base explicitly, so the address from processDeviceNetworks() is not used.
  void pass() { getDeviceDeleteList(context_.get(), networks_.fastnetBase); }
  // The device IDs posted to the confirmation path, in the order the platform received them.
  std::vector<std::int64_t> deletions() const { return platform_.confirmedIds(kDeletedPath); }
};

TEST_F(DeletionTest, AsksThePlatformWithItsHeadersAndCountsTheDevices) {
  pass();
  expectOneListRequest(kPendingDeletionPath);
  EXPECT_EQ(log_.count("Checking for new devices to delete..."), 1u);
  const nlohmann::json counted = log_.find("We have [0] devices(s) to delete from Orvan.");
  // Fatal on purpose: reading "module" from a null JSON value below would throw instead of failing
  // with a clear message.
  ASSERT_FALSE(counted.is_null());
  EXPECT_EQ(counted["module"], "delete");
}

TEST_F(DeletionTest, ListsThatCannotBeReadEndTheStepWithoutARecord) {
  // The result is null, missing, or an object instead of a list; in the last body the top level
  // itself is a list.
  for (const std::string body : {R"({"result":null})", R"({"rc":1})", R"({"result":{}})", "[]"}) {
    platform_.peer().on("*", std::string(kPendingDeletionPath), Answer{200, body});
    pass();
  }
  // The log gathers the records of all four passes, so checking it once after the loop covers each
  // body.
  for (const std::string& message : log_.messages()) {
    EXPECT_EQ(message.find("devices(s) to delete"), std::string::npos) << message;
  }
  EXPECT_TRUE(log_.messages("error").empty());
}

TEST_F(DeletionTest, AFailedListRequestIsAnErrorRecord) {
  context_.config().OrvanURL = unreachableUrl();
  pass();
  const std::vector<std::string> errors = log_.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  // Only the beginning is compared, because the port and the transport's error wording vary.
  EXPECT_TRUE(errors[0].starts_with(
      "Could not retrieve pending deletion requests from Orvan. [Get \"http://127.0.0.1:"))
      << errors[0];
}

TEST_F(DeletionTest, EachKindTakesItsRoad) {
  context_.config().LoraWanNetwork = "Comsol";  // LoRa deletions go to Fastnet all the same
  // The second argument is the communication kind: 2 goes to Fastnet, 3 is confirmed at once, 1
  // and 4 are left pending, and 7 matches no known kind.
  platform_.setPendingDeletions({device(1, 1, "PW01"), device(2, 2, "0004A30B001C0502"),
                                 device(3, 3, "1A2B03"), device(4, 4, "0004A30B001C0504"),
                                 device(5, 7, "XX05")});
  pass();
  // Devices 2 and 3 are confirmed in list order: 2 after Fastnet's answer, 3 without any request
  // to Sigfox.
  EXPECT_EQ(deletions(), (std::vector<std::int64_t>{2, 3}));
  ASSERT_EQ(fastnet_.deletionRequests().size(), 1u);
  EXPECT_EQ(sigfox_.peer().requestCount(), 0u);
  EXPECT_EQ(thingpark_.peer().requestCount(), 0u);
  // Device 1 is logged with type 11 and device 4 with type 14, which shows that pending kinds are
  // announced too before they are passed over.
  EXPECT_EQ(log_.count("Handle device deletion. EUID: [PW01], device type [11]"), 1u);
  EXPECT_EQ(log_.count("Handle device deletion. EUID: [0004A30B001C0504], device type [14]"), 1u);
  const nlohmann::json unknown = log_.find("Unknown device communication type: [7]");
  ASSERT_FALSE(unknown.is_null());
  EXPECT_EQ(unknown["level"], "warn");
  EXPECT_EQ(unknown["module"], "delete");
  // Kind 7 accounts for the single warning; the kinds left pending must not add one.
  EXPECT_EQ(log_.messages("warn").size(), 1u);
  EXPECT_TRUE(log_.messages("error").empty());
}

TEST_F(DeletionTest, DeletesTheMoteAtFastnetAndConfirmsOn200) {
  // The slash and the space in this EUID show whether it stays one path segment.
  deleteLoRaDevice(context_.get(), networks_.fastnetBase, record(device(21, 2, "AB/CD 77")));
  const auto requests = fastnet_.deletionRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target,
            std::string("/rest/2.0/apps/") + testing::kFastnetAppEui + "/motes/AB%2FCD%2077");
  EXPECT_EQ(requests[0].body, "");
  expectFastnetHeaders(requests[0]);
  EXPECT_EQ(deletions(), (std::vector<std::int64_t>{21}));
  const auto confirmations = platform_.requestsTo(kDeletedPath);
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(confirmations[0].body, R"({"DeviceId":21})");
  EXPECT_EQ(confirmations[0].header("Authorization"), generateOrvanHeader(context_.config()));
  EXPECT_EQ(confirmations[0].header("Content-Type"), "application/json");

  // The whole output is compared: the URL line comes before the request, the reply trace after it.
  // The length of 16 is that of {"deleted":true}.
  EXPECT_EQ(stdoutText(), "URL:> " + fastnet_.url() + "/rest/2.0/apps/" + testing::kFastnetAppEui +
                              "/motes/AB%2FCD%2077\n"
                              "deleteLoRaDevice - response Status: 200 OK\n"
                              "response Headers: map[Content-Type:[application/json] "
                              "Content-Length:[16]]\n"
                              "response Body: {\"deleted\":true}\n");
  // An exact list, so another debug record anywhere on this path makes the test fail.
  EXPECT_EQ(log_.messages("debug"),
            (std::vector<std::string>{
                "Success sending SuccessfulDeletion message to orvan server...",
                "Orvan deletion status: [200 OK]", R"(Deletion deletion body: [{"rc":200}])"}));
}

TEST_F(DeletionTest, AnyStatusBut200IsNotConfirmed) {
  // Successful codes are included to show that 200 alone is accepted. The status doubles as the
  // device ID, so a wrong confirmation would reveal which answer caused it.
  for (const int status : {201, 204, 404, 500}) {
    fastnet_.setDeletionAnswer(Answer{status, ""});
    deleteLoRaDevice(context_.get(), networks_.fastnetBase, record(device(status, 2, "AB12")));
  }
  EXPECT_TRUE(deletions().empty());
  EXPECT_NE(stdoutText().find("deleteLoRaDevice - response Status: 204 No Content\n"),
            std::string::npos);
  // One line for each of the four statuses.
  EXPECT_EQ(printed("Could not delete from Fastnet\n"), 4u);
}

TEST_F(DeletionTest, AnEuidThatNamesNoSingleMoteIsRefused) {
  for (const std::string euid : {"", ".", ".."}) {
    deleteLoRaDevice(context_.get(), networks_.fastnetBase, record(device(30, 2, euid)));
  }
  // The refusal has to come before any contact with Fastnet, not after an error answer.
  EXPECT_EQ(fastnet_.peer().requestCount(), 0u);
  const std::vector<nlohmann::json> records = log_.records();
  // One record per EUID and nothing else, so a refused device leaves no confirmation messages in
  // the log either.
  ASSERT_EQ(records.size(), 3u);
  for (const nlohmann::json& r : records) {
    EXPECT_EQ(r["level"], "error");
    EXPECT_EQ(r["module"], "delete");
    EXPECT_EQ(r["deviceID"], 30);
  }
}

TEST_F(DeletionTest, FailuresAreLoggedAndTheNextDeviceFollows) {
  // The first LoRa device loses its connection, while devices 3 and 4 get normal answers, so the
  // pass has to survive a failure at its start.
  fastnet_.setDeletionAnswerFor("0004A30B001C0502", Answer::closeWithoutAnswer());
  // The unusual reason "Okay" selects the error wording although the status is 200, and the key in
  // the body tests the masking.
  platform_.peer().on("*", std::string(kDeletedPath), Answer{200, R"({"appkey":"K"})", {}, "Okay"});
  platform_.setPendingDeletions(
      {device(2, 2, "0004A30B001C0502"), device(3, 3, "1A2B03"), device(4, 2, "0004A30B001C0504")});
  pass();
  // Device 2 is missing because its deletion got no answer; the devices after it are still
  // handled.
  EXPECT_EQ(deletions(), (std::vector<std::int64_t>{3, 4}));
  const std::vector<std::string> errors = log_.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Could not delete device [0004A30B001C0502] from Fastnet ["))
      << errors[0];
  // Two, one for each confirmation sent: devices 3 and 4.
  EXPECT_EQ(log_.count("Error sending SuccessfulDeletion message to orvan server..."), 2u);
  EXPECT_EQ(log_.count("Orvan deletion status: [200 Okay]"), 2u);
  EXPECT_EQ(log_.count(R"(Deletion deletion body: [{"appkey":"xxxxx"}])"), 2u);
}

TEST_F(DeletionTest, AFailedConfirmationIsAnErrorRecord) {
  platform_.peer().on("*", std::string(kDeletedPath), Answer::closeWithoutAnswer());
  sendSuccessfulDeletion(context_.get(), 9);
  const std::vector<nlohmann::json> records = log_.records();
  // A single record shows that the function returns before the debug lines, which would need a
  // status to report.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["module"], "delete");
  EXPECT_TRUE(records[0]["message"].get<std::string>().starts_with(
      "Could not send SuccessfulDeletion message to orvan server. [Post \""));
}

}  // namespace
}  // namespace gateway
