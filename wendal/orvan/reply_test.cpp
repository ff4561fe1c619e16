/*
 * Exercises the two steps of reading a platform reply: the envelope first, then its raw "result"
 * as the wanted type. The tests check which step reports a failure, since callers can tell a
 * broken envelope from a bad result just by that. They also cover what is left in the value after
 * a failure, and how null, missing and wrongly typed results differ. Key and Event are strict
 * about kinds while Lock is tolerant, so the same mistake gives different outcomes.
 */
#include "wendal/orvan/reply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendal/orvan/envelope.h"
#include "wendal/orvan/event.h"
#include "wendal/orvan/key.h"
#include "wendal/orvan/lock.h"
#include "wendal/orvan/schedule.h"

namespace orvan {
namespace {

// The space inside [1, 2] must survive: the result is kept as the exact source text, not parsed
// and written again.
TEST(EnvelopeTest, ReadsItsFourKeysAndKeepsResultRaw) {
  OrvanResult envelope;
  ASSERT_TRUE(json::decode(R"({"rc":201,"rm":"ok","src":"X","result":{"a": [1, 2]}})", envelope));
  EXPECT_EQ(envelope.Code, 201);
  EXPECT_EQ(envelope.Message, "ok");
  EXPECT_EQ(envelope.SomeResultCode, "X");
  EXPECT_EQ(envelope.Result.text, R"({"a": [1, 2]})");
}

// Key matching ignores case, in the outer members and in the ones shared with the plain envelope
// alike.
TEST(EnvelopeTest, KeysWrittenInCapitalsAreRead) {
  OrvanServiceResult envelope;
  ASSERT_TRUE(
      json::decode(R"({"RC":200,"RM":"m","SRC":"s","RESULT":7,"SERVICERESULT":[]})", envelope));
  EXPECT_EQ(envelope.Code, 200);
  EXPECT_EQ(envelope.Message, "m");
  EXPECT_EQ(envelope.SomeResultCode, "s");
  EXPECT_EQ(envelope.Result.text, "7");
  EXPECT_EQ(envelope.ServiceResult.text, "[]");
}

// Empty text is how a missing result stays distinct from null, which would be kept as the text
// "null".
TEST(EnvelopeTest, AMissingResultStaysEmpty) {
  OrvanResult envelope;
  ASSERT_TRUE(json::decode(R"({"rc":200})", envelope));
  EXPECT_TRUE(envelope.Result.empty());
}

TEST(EnvelopeTest, ServiceResultPrintsTheEnvelopeInBracesOfItsOwn) {
  OrvanServiceResult envelope;
  ASSERT_TRUE(
      json::decode(R"({"rc":200,"rm":"m","src":"s","result":{},"serviceResult":1})", envelope));
  // Raw JSON prints as its bytes in decimal: {} becomes [123 125] and the digit 1 becomes [49].
  EXPECT_EQ(json::printV(envelope), "{{200 m s [123 125]} [49]}");
}

// A body that must fail at the first step; the name becomes part of the test's name, so it may
// hold just letters, digits and underscores.
struct EnvelopeFailure {
  const char* name;
  const char* body;
};
// GoogleTest finds this by argument lookup, so it has to stay in the namespace of EnvelopeFailure.
// Without it the parameter would be printed as raw bytes.
void PrintTo(const EnvelopeFailure& c, std::ostream* out) {
  *out << c.name;
}

class EnvelopeStepTest : public ::testing::TestWithParam<EnvelopeFailure> {};

// The two kinds take separate branches in readResult, so each body runs through both.
TEST_P(EnvelopeStepTest, FailsAtTheEnvelopeForBothKinds) {
  for (EnvelopeKind kind : {EnvelopeKind::OrvanResult, EnvelopeKind::OrvanServiceResult}) {
    const ReplyResult<Lock> reply = readResult<Lock>(GetParam().body, kind);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.failedAt, ReplyStep::Envelope);
    EXPECT_FALSE(reply.message().empty());
  }
}

// The object bodies carry a valid "result", which leaves the wrong "rc", "rm" or "src" as the sole
// cause of failure. "200" in quotes is not converted to a number, and 200.5 is not rounded.
INSTANTIATE_TEST_SUITE_P(
    Bodies, EnvelopeStepTest,
    ::testing::Values(EnvelopeFailure{"Empty", ""}, EnvelopeFailure{"NotJson", "<html>"},
                      EnvelopeFailure{"Array", R"([{"rc":200}])"}, EnvelopeFailure{"Number", "200"},
                      EnvelopeFailure{"RcAsDigitString", R"({"rc":"200","result":{}})"},
                      EnvelopeFailure{"RcWithFraction", R"({"rc":200.5,"result":{}})"},
                      EnvelopeFailure{"RmAsNumber", R"({"rc":200,"rm":1,"result":{}})"},
                      EnvelopeFailure{"SrcAsObject", R"({"rc":200,"src":{},"result":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A null body leaves the envelope at its defaults, so the result text is empty and the second step
// fails on it.
TEST(ReplyTest, NullBodyPassesTheEnvelopeAndFailsAtTheResult) {
  const ReplyResult<Lock> reply = readResult<Lock>("null", EnvelopeKind::OrvanResult);
  EXPECT_EQ(reply.failedAt, ReplyStep::Result);
  EXPECT_FALSE(reply.message().empty());
}

TEST(ReplyTest, MissingResultFailsAtTheResult) {
  const ReplyResult<Lock> reply = readResult<Lock>(R"({"rc":200})", EnvelopeKind::OrvanResult);
  EXPECT_EQ(reply.failedAt, ReplyStep::Result);
}

// The 500 is there to show that "rc" has no say: a reply with an error code still reads as ok when
// its result decodes.
TEST(ReplyTest, NullResultGivesTheZeroLock) {
  const ReplyResult<Lock> reply =
      readResult<Lock>(R"({"rc":500,"src":"ANY","result":null})", EnvelopeKind::OrvanResult);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply.value.LockID, "");
  EXPECT_EQ(reply.value.RFID, 0);
  EXPECT_EQ(reply.value.Serial, 0);
  EXPECT_FALSE(reply.value.Longitude.has_value());
  EXPECT_FALSE(reply.value.Latitude.has_value());
}

// Reading the result as RawJson takes the second step's type out of play, so a failure here could
// come from the envelope alone.
TEST(ReplyTest, ResultAndServiceResultAcceptAnyValue) {
  for (const char* value : {"1", "\"x\"", "[1]", "true", "null", "{}"}) {
    const std::string body =
        std::string(R"({"result":)") + value + R"(,"serviceResult":)" + value + "}";
    const auto reply = readResult<json::RawJson>(body, EnvelopeKind::OrvanServiceResult);
    EXPECT_TRUE(reply.ok()) << body << ": " << reply.message();
  }
}

TEST(ReplyTest, ReadsScalarResults) {
  EXPECT_TRUE(readResult<bool>(R"({"result":false})", EnvelopeKind::OrvanResult).ok());
  // Null is accepted and leaves false, so a caller cannot tell it from a result of false.
  EXPECT_TRUE(readResult<bool>(R"({"result":null})", EnvelopeKind::OrvanResult).ok());
  EXPECT_EQ(readResult<bool>(R"({"result":"yes"})", EnvelopeKind::OrvanResult).failedAt,
            ReplyStep::Result);
  EXPECT_EQ(readResult<bool>(R"({"rc":500,"result":{}})", EnvelopeKind::OrvanResult).failedAt,
            ReplyStep::Result);
  EXPECT_EQ(readResult<std::int32_t>(R"({"result":12})", EnvelopeKind::OrvanResult).value, 12);
  EXPECT_TRUE(readResult<std::int32_t>(R"({"result":null})", EnvelopeKind::OrvanResult).ok());
  // 4294967296 is 2^32; cut to 32 bits it would silently become 0, so it has to fail instead.
  EXPECT_EQ(
      readResult<std::int32_t>(R"({"result":4294967296})", EnvelopeKind::OrvanResult).failedAt,
      ReplyStep::Result);
}

TEST(ReplyTest, WrongKindInAKeyOrEventResultFails) {
  const auto key =
      readResult<Key>(R"({"result":{"keyId":"k1","validated":"yes"}})", EnvelopeKind::OrvanResult);
  EXPECT_EQ(key.failedAt, ReplyStep::Result);
  EXPECT_EQ(key.value.KeyID, "k1");  // the members that decoded are kept
  // The digits in quotes are not converted: lockRfId wants a number, and Event is strict.
  const auto event =
      readResult<Event>(R"({"result":{"lockRfId":"12"}})", EnvelopeKind::OrvanServiceResult);
  EXPECT_EQ(event.failedAt, ReplyStep::Result);
}

// readResult skips the second syntax check for the result, and this guards that the shortcut does
// not alter errors. The offset must count from the start of the result, not of the body, so both
// ways give the same one.
TEST(ReplyTest, AResultErrorIsTheOneOfTheResultReadOnItsOwn) {
  const std::string result = R"({"logId":"l1", "lockRfId":"12"})";
  const auto reply =
      readResult<Event>(R"({"rc":0, "result": )" + result + "}", EnvelopeKind::OrvanServiceResult);
  Event alone;
  const json::DecodeResult direct = json::decode(result, alone);
  ASSERT_EQ(reply.failedAt, ReplyStep::Result);
  // Checked before the offsets and fields below, which dereference the error.
  ASSERT_TRUE(direct.error.has_value());
  EXPECT_EQ(reply.message(), direct.message());
  EXPECT_EQ(reply.decoded.error->offset, direct.error->offset);
  EXPECT_EQ(reply.decoded.error->field, direct.error->field);
}

// The rfId mistake that fails an Event's lockRfId passes here, because Lock decodes itself
// tolerantly and leaves 0.
TEST(ReplyTest, WrongKindInALockResultIsTolerated) {
  const auto lock = readResult<Lock>(R"({"result":{"lockId":"L1","rfId":"12"}})",
                                     EnvelopeKind::OrvanServiceResult);
  ASSERT_TRUE(lock.ok()) << lock.message();
  EXPECT_EQ(lock.value.LockID, "L1");
  EXPECT_EQ(lock.value.RFID, 0);
}

TEST(DecodeResultTest, ResetsTheTargetAndTellsNullFromMissing) {
  Key key;
  // Must vanish on null: decodeResult resets the target before it decodes, so nothing old shows
  // through.
  key.KeyID = "old";
  ASSERT_TRUE(decodeResult(json::RawJson{"null"}, key));
  EXPECT_EQ(key.KeyID, "");
  EXPECT_FALSE(key.Validated.has_value());
  EXPECT_FALSE(decodeResult(json::RawJson{}, key));
}

TEST(DecodeResultTest, OptionalScheduleIsAbsentForNull) {
  // Starts with a value so that its absence after null proves a change and is not just the initial
  // state.
  std::optional<Schedule> schedule = Schedule{};
  ASSERT_TRUE(decodeResult(json::RawJson{"null"}, schedule));
  EXPECT_FALSE(schedule.has_value());
  ASSERT_TRUE(decodeResult(json::RawJson{R"({"transId":"t1"})"}, schedule));
  ASSERT_TRUE(schedule.has_value());
  EXPECT_EQ(schedule->TransID, "t1");
}

// The list stays raw because its element type is up to the caller, who decodes it separately, here
// as schedules.
TEST(PaginationTest, KeepsTheListRawForASecondDecode) {
  const auto page = readResult<Pagination>(
      R"({"rc":200,"result":{"list":[{"transId":"a"},{"transId":"b"}],"count":2,"limit":10,"offset":0}})",
      EnvelopeKind::OrvanResult);
  ASSERT_TRUE(page.ok()) << page.message();
  EXPECT_EQ(page.value.Count, 2);
  EXPECT_EQ(page.value.Limit, 10);
  std::vector<Schedule> schedules;
  ASSERT_TRUE(json::decode(page.value.List.text, schedules));
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(schedules[1].TransID, "b");
}

TEST(MaxTimeResponseTest, MaxEndIsNullUnlessANumberIsGiven) {
  struct Case {
    const char* result;
    std::optional<std::int64_t> maxEnd;
    bool ok;
  };
  // In the failing rows maxEnd holds 0 and not null, so the value alone does not show the failure;
  // the decode result must be checked. The last number exceeds the 64-bit maximum of about
  // 9.22e18.
  const Case cases[] = {
      {"{}", std::nullopt, true},
      {R"({"maxEnd":null})", std::nullopt, true},
      {R"({"maxEnd":1700000000})", 1700000000, true},
      {R"({"maxEnd":"1700000000"})", 0, false},
      {R"({"maxEnd":1.5})", 0, false},
      {R"({"maxEnd":99999999999999999999})", 0, false},
  };
  for (const Case& c : cases) {
    MaxTimeResponse response;
    const json::DecodeResult decoded = decodeResult(json::RawJson{c.result}, response);
    EXPECT_EQ(decoded.ok(), c.ok) << c.result;
    EXPECT_EQ(response.MaxEnd, c.maxEnd) << c.result;
  }
}

TEST(OrvanLoginResponseTest, ReadsTheLoginResultAndNeverPrintsTheToken) {
  const auto login = readResult<OrvanLoginResponse>(
      R"({"rc":200,"result":{"userId":"u1","userName":"n","firstName":"f","lastName":"l","token":"secret"}})",
      EnvelopeKind::OrvanResult);
  ASSERT_TRUE(login.ok()) << login.message();
  EXPECT_EQ(login.value.UserID, "u1");
  EXPECT_EQ(login.value.Token, "secret");
  // The token can be read from its field but must not turn up in the printed form, which might end
  // up in logs.
  EXPECT_EQ(json::printV(login.value).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace orvan
