// What outside input must never do to the two programs: open the key service with a token it did
// not sign, crash or stall either program with oversized headers or deep JSON, move a path or a
// file with a key id, smuggle a header or a query value to the platform with a line break, or make
// a secret appear in what the programs write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_thingpark.h"
#include "tests/faults/gateway_fixture.h"
#include "tests/faults/key_service_fixture.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using fakes::PlatformCall;
using fakes::PlatformRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wendal_test::base64Url;
using wendal_test::bearer;
using wendal_test::kHs256Header;
using wendal_test::kTestSecret;
using wendal_test::makeJwt;
using wendal_test::nowSeconds;
using wendal_test::sessionClaims;

// The tests compare whole bodies, so the line break at the end belongs to the expected text. This
// one goes with status 401.
constexpr std::string_view kInvalidJwt = "{\"message\":\"invalid or expired jwt\"}\n";
// Goes with status 400: the request has no Authorization header, or one of another scheme than
// Bearer.
constexpr std::string_view kMissingJwt = "{\"message\":\"missing or malformed jwt\"}\n";
constexpr std::string_view kInternalError = "{\"message\":\"Internal Server Error\"}\n";

// Every route of the token-protected group, with a body that would bind.
struct GroupRoute {
  const char* method;
  const char* target;
  // Empty for the GET routes; call() then sends no Content-Type line.
  const char* body;
};
constexpr GroupRoute kGroupRoutes[] = {
    {"GET", "/wendal/api/v1/transactions", ""},
    {"POST", "/wendal/api/v1/transactions", "[]"},
    {"GET", "/wendal/api/v1/transactions/lock/perspective", ""},
    {"GET", "/wendal/api/v1/transactions/dynamic?rfId=5", ""},
    {"POST", "/wendal/api/v1/events", "[]"},
    {"POST", "/wendal/api/v1/config", "{}"},
    {"GET", "/wendal/api/v1/refresh", ""},
};

// Replaces one part of a token and keeps the others as they are: withSegment("h.c.s", 1, "x")
// gives "h.x.s". New claims therefore travel with the signature made for the old ones. `index`
// must be 0, 1 or 2.
std::string withSegment(const std::string& token, int index, const std::string& segment) {
  std::vector<std::string> parts;
  std::stringstream in(token);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  // getline yields no part after a final dot, so the list is brought to three before it is
  // indexed; missing parts become empty and parts beyond the third are dropped.
  parts.resize(3);
  parts[static_cast<std::size_t>(index)] = segment;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

// Lists within lists, closed properly: nested(3) is "[[[]]]". The text is valid JSON of twice
// `depth` bytes, so only its depth is unusual.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Adds two things to the key service fixture: a way to call any entry of kGroupRoutes with chosen
// header lines, and a check over all requests the fake platform has recorded. A test that loops
// over values clears the record first in each round, so that a finding belongs to the value in the
// trace.
class KeyServiceSecurity : public KeyServiceTest {
 protected:
  RawResponse call(const GroupRoute& route, const std::string& headerLines) {
    return wendal.request(
        route.method, route.target,
        std::string(*route.body ? "Content-Type: application/json\r\n" : "") + headerLines,
        route.body);
  }

  // What reached the platform that would not, had every value kept to its place: requests the
  // fake could not name, query names given twice, headers a value smuggled in.
  std::vector<std::string> strayRequests() const {
    // Gives one text per finding instead of a yes or no, so that a failed IsEmpty() shows which
    // request went wrong. A query such as "keyId=a&keyId=b" counts 2 for its name and is reported;
    // so is a request whose number of Host headers is anything but one.
    std::vector<std::string> stray;
    for (const PlatformRequest& request : platform.received()) {
      if (request.call == PlatformCall::Unknown)
        stray.push_back("unknown " + request.request.target);
      for (const auto& [name, count] : request.queryNameCount) {
        if (count != 1) stray.push_back("query name twice: " + request.request.target);
      }
      for (const auto& [name, value] : request.request.headers) {
        // The hostile values spell out "X-Injected: ..." after a line break. Had the break gone
        // out raw, the rest would be read as a header of that name. Only names are looked at,
        // since the same text inside a header's value has stayed in its place.
        if (name.find("Injected") != std::string::npos) stray.push_back("header " + name);
      }
      if (request.request.headerValues("Host").size() != 1) stray.push_back("two hosts");
    }
    return stray;
  }
};

// ---- Tokens ---------------------------------------------------------------------------------

TEST_F(KeyServiceSecurity, NoTokenItDidNotSignOpensAnyRouteOfTheGroup) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // An hour ahead, so that the entries that keep this expiry cannot be refused for being expired
  // and have to fail for the reason their name gives.
  const std::int64_t later = nowSeconds() + 3600;
  const std::string claims = sessionClaims(kKey, later).dump();
  const std::string good = makeJwt(kHs256Header, claims, kTestSecret);
  // Changes a single claim and leaves the others valid. Signed again with the right key, the
  // result tests the claim; put into `good` by withSegment(), it tests the signature.
  const auto claimsWith = [&](const char* name, const nlohmann::json& value) {
    nlohmann::json changed = sessionClaims(kKey, later);
    changed[name] = value;
    return changed.dump();
  };
  // An entry without a body of its own expects kInvalidJwt. "signature changed" alters the last
  // character but one on purpose: the 32 bytes of an HS256 signature take 43 base64url characters,
  // or 258 bits for 256, so two bits of the last character carry nothing and changing it might
  // leave the decoded bytes the same.
  const struct {
    std::string name;
    std::string headerLines;
    std::string_view body = kInvalidJwt;
  } forged[] = {
      {"alg none without signature",
       bearer(base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims) + ".")},
      {"alg none with a signature",
       bearer(makeJwt(R"({"alg":"none","typ":"JWT"})", claims, kTestSecret))},
      {"alg None", bearer(makeJwt(R"({"alg":"None","typ":"JWT"})", claims, kTestSecret))},
      {"alg hs256", bearer(makeJwt(R"({"alg":"hs256","typ":"JWT"})", claims, kTestSecret))},
      {"alg with a blank", bearer(makeJwt(R"({"alg":"HS256 ","typ":"JWT"})", claims, kTestSecret))},
      {"no alg", bearer(makeJwt(R"({"typ":"JWT"})", claims, kTestSecret))},
      {"alg null", bearer(makeJwt(R"({"alg":null})", claims, kTestSecret))},
      {"alg a list", bearer(makeJwt(R"({"alg":["HS256"]})", claims, kTestSecret))},
      {"HS512",
       bearer(makeJwt(R"({"alg":"HS512","typ":"JWT"})", claims, kTestSecret, EVP_sha512()))},
      {"HS384",
       bearer(makeJwt(R"({"alg":"HS384","typ":"JWT"})", claims, kTestSecret, EVP_sha384()))},
      {"HS256 header, HS512 signature",
       bearer(makeJwt(kHs256Header, claims, kTestSecret, EVP_sha512()))},
      {"RS256 header, HMAC signature",
       bearer(makeJwt(R"({"alg":"RS256","typ":"JWT"})", claims, kTestSecret))},
      {"another key", bearer(makeJwt(kHs256Header, claims, "another-secret"))},
      {"empty key", bearer(makeJwt(kHs256Header, claims, ""))},
      {"key and one byte more",
       bearer(makeJwt(kHs256Header, claims, std::string(kTestSecret) + "x"))},
      {"key id changed", bearer(withSegment(good, 1, base64Url(claimsWith("keyId", "key-2"))))},
      {"exp changed", bearer(withSegment(good, 1, base64Url(claimsWith("exp", later + 1))))},
      {"signature changed", bearer(good.substr(0, good.size() - 2) +
                                   (good[good.size() - 2] == 'A' ? "B" : "A") + good.back())},
      {"signature cut short", bearer(good.substr(0, good.size() - 3))},
      {"signature longer", bearer(good + "AAAA")},
      {"signature padded", bearer(good + "=")},
      {"no signature", bearer(withSegment(good, 2, ""))},
      {"four parts", bearer(good + ".e30")},
      {"expired", bearer(makeJwt(sessionClaims(kKey, nowSeconds() - 10)))},
      {"exp as text", bearer(makeJwt(kHs256Header, claimsWith("exp", "99999999999"), kTestSecret))},
      {"exp null", bearer(makeJwt(kHs256Header, claimsWith("exp", nullptr), kTestSecret))},
      {"exp far in the past",
       bearer(makeJwt(kHs256Header, claimsWith("exp", -1e300), kTestSecret))},
      {"nbf in the future", bearer(makeJwt(kHs256Header, claimsWith("nbf", later), kTestSecret))},
      {"iat in the future", bearer(makeJwt(kHs256Header, claimsWith("iat", later), kTestSecret))},
      {"header not JSON", bearer(withSegment(good, 0, base64Url("alg=HS256")))},
      {"claims not JSON", bearer(makeJwt(kHs256Header, "{\"keyId\":", kTestSecret))},
      {"claims deeply nested, other key",
       bearer(makeJwt(kHs256Header, "{\"a\":" + nested(20000) + "}", "another-secret"))},
      {"60 KB of token", bearer(std::string(60000, 'A'))},
      {"two blanks", "Authorization: Bearer  " + good + "\r\n"},
      {"token in the query", "", kMissingJwt},
      {"basic scheme", "Authorization: Basic " + good + "\r\n", kMissingJwt},
  };
  for (const GroupRoute& route : kGroupRoutes) {
    for (const auto& token : forged) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + ": " + token.name);
      const RawResponse answer = call(route, token.headerLines);
      // The status follows from the expected body, so an entry cannot name a pair that does not
      // belong together: 401 for an invalid token, 400 for a missing one.
      EXPECT_EQ(answer.status, token.body == kInvalidJwt ? 401 : 400);
      EXPECT_EQ(answer.body, token.body);
    }
  }
  // The refusals must come before any work is done: no request to the platform, no pending page
  // stored for the key, and a service that still answers its ping.
  EXPECT_THAT(platform.received(), IsEmpty());
  EXPECT_FALSE(fs::exists(fs::path(wendal.cacheDir()) / kKey));
  EXPECT_EQ(wendal.get(kPingPath).status, 200);
}

TEST_F(KeyServiceSecurity, TheExpiryClaimWhereItMatters) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // Signs claims with the given expiry, or with none when `present` is false; `exp` is then
  // ignored, which is why nullptr can be passed for it. The 0 given to sessionClaims() is replaced
  // or erased in both cases.
  const auto tokenWith = [&](const nlohmann::json& exp, bool present = true) {
    nlohmann::json claims = sessionClaims(kKey, 0);
    if (present) {
      claims["exp"] = exp;
    } else {
      claims.erase("exp");
    }
    std::string token = makeJwt(kHs256Header, claims.dump(), kTestSecret);
    remember(token);
    return bearer(token);
  };
  // A pending page the failing requests must leave as it is.
  ASSERT_EQ(download().status, 200);
  const fs::path pending = fs::path(wendal.cacheDir()) / kKey;
  // The time of writing and the number of page requests are taken after the good download. If both
  // are the same after the failing calls, those calls neither fetched a page nor rewrote the
  // stored one.
  const auto written = fs::last_write_time(pending);
  const std::size_t pages = platform.count(PlatformCall::TransactionPage);

  // Signed without "exp": good for the group, but the downloads, which read it, end with 500
  // before the page is asked for.
  const std::string withoutExp = tokenWith(nullptr, false);
  for (const char* route : {kTransactionsPath, "/wendal/api/v1/transactions/lock/perspective"}) {
    const RawResponse answer = wendal.get(route, withoutExp);
    EXPECT_EQ(answer.status, 500) << route;
    EXPECT_EQ(answer.body, kInternalError) << route;
  }
  EXPECT_EQ(platform.count(PlatformCall::TransactionPage), pages);
  EXPECT_EQ(fs::last_write_time(pending), written);
  // The same token is valid for routes that do not read the expiry, which shows that the 500 above
  // comes from the download and not from the token check.
  EXPECT_EQ(wendal.get("/wendal/api/v1/refresh", withoutExp).status, 200);
  EXPECT_EQ(wendal.postJson(kEventsPath, "[]", withoutExp).status, 200);

  // Expiries beyond any clock: accepted, and no session is needed to reach them.
  for (const nlohmann::json& far :
       {nlohmann::json(1e300), nlohmann::json(std::numeric_limits<std::int64_t>::max()),
        nlohmann::json(std::numeric_limits<std::uint64_t>::max()), nlohmann::json(32503680000)}) {
    // 1e300 is larger than any 64-bit integer, and the largest uint64 is beyond int64, so these
    // values would fail or turn negative in a careless conversion. Each must still count as a time
    // in the future.
    SCOPED_TRACE(far.dump());
    const RawResponse answer = wendal.get(kTransactionsPath, tokenWith(far));
    EXPECT_EQ(answer.status, 200);
    EXPECT_THAT(answer.body, HasSubstr(R"("id":"T1")"));
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("session")));
  }
  // Without a latest end the expiry is not read at all.
  platform.setMaxEnd(kKey, std::nullopt);
  // The token that got 500 above gets its page now: with no latest end for the key there is
  // nothing to compare the expiry with.
  EXPECT_EQ(wendal.get(kTransactionsPath, withoutExp).status, 200);
}

// ---- Oversized and deep input ----------------------------------------------------------------

TEST_F(KeyServiceSecurity, OversizedHeadersAndDeepBodiesGetAnAnswerAndTheServiceServesOn) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const std::string big(2 * 1024 * 1024, 'a');
  EXPECT_EQ(wendal.request("GET", kPingPath, "X-Big: " + big + "\r\n").status, 431);
  // One field of 100 KB, inside the limit of the whole head, reaches the route like any other.
  const std::string field(100 * 1024, 'b');
  struct FieldCase {
    std::string line;
    int status;
    std::string body;
  };
  const FieldCase fields[] = {
      {"X-Big: " + field + "\r\n", 400, "{\"message\":\"missing or malformed jwt\"}\n"},
      {"X-" + field + ": 1\r\n", 400, "{\"message\":\"missing or malformed jwt\"}\n"},
      {"Authorization: Bearer " + field + "\r\n", 401,
       "{\"message\":\"invalid or expired jwt\"}\n"},
  };
  for (const FieldCase& c : fields) {
    const RawResponse answer = wendal.request("GET", kTransactionsPath, c.line);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(
      wendal.request("GET", kTransactionsPath, "Authorization: Bearer " + big + "\r\n").status,
      431);
  EXPECT_EQ(wendal.request("GET", "/wendal/v1/ping?" + big).status, 431);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "X-Filler-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(wendal.request("GET", kPingPath, many).status, 200);
  // Many at once.
  std::vector<std::future<int>> crowd;
  for (int i = 0; i < 16; ++i) {
    crowd.push_back(std::async(std::launch::async, [&] {
      return wendal.request("GET", kPingPath, "X-Big: " + big + "\r\n").status;
    }));
  }
  for (auto& status : crowd) EXPECT_EQ(status.get(), 431);

  // Bodies nested far deeper than any record: each route answers, none crashes.
  const std::string deep = nested(500000);
  const std::string token = bearer(tokenOf(kKey));
  for (const auto& [target, headers] :
       std::vector<std::pair<std::string, std::string>>{{kLoginPath, ""},
                                                        {kTransactionsPath, token},
                                                        {kEventsPath, token},
                                                        {kConfigPath, token}}) {
    SCOPED_TRACE(target);
    const RawResponse answer = wendal.postJson(target, deep, headers);
    EXPECT_EQ(answer.status, 400) << answer.body.substr(0, 200);
    const RawResponse object = wendal.postJson(target, "{\"key\":" + deep + "}", headers);
    EXPECT_GE(object.status, 400) << object.body.substr(0, 200);
  }
  EXPECT_TRUE(wendal.running());
  expectEveryRouteWorks();
}

// ---- Key ids and other values on their way to the platform and the disk ------------------------

// Key ids that must stay one value: path separators, dot segments, NUL, percent signs, line
// breaks that would end a request line or start a header, query and fragment marks.
std::vector<std::string> hostileKeyIds() {
  // The NUL entry gives its length, as the literal would otherwise end at "x". Entries with
  // percent signs are plain text, not encodings: to arrive as "%2F", the characters must go out as
  // "%252F". In " k " the blanks belong to the id and must not be trimmed.
  return {"a/b",
          "..",
          ".",
          "../x",
          "../../etc/passwd",
          std::string("x\0y", 3),
          "%2e%2e",
          "%2F..%2Fx",
          "100%",
          "%",
          "a%00b",
          "k\r\nX-Injected: 1",
          "k\nX-Injected: 2",
          "k\rX-Injected: 3",
          "k HTTP/1.1\r\nX-Injected: 4\r\n\r\nGET /x",
          "k?status=UPDATED&keyId=z",
          "k#frag",
          " k "};
}

// A readable name of a key id for traces.
std::string shown(const std::string& keyId) {
  // JSON escapes line breaks and NUL, so that the trace of such an id stays on one line and
  // nothing in it is lost.
  return nlohmann::json(keyId).dump();
}

// Takes each id through the whole life of a key: download, lock and dynamic queries, confirmation,
// event upload and sync. The id arrives in a signed token, so the service has to accept it; what
// is tested is how it is written into request lines, queries and file names.
TEST_F(KeyServiceSecurity, HostileKeyIdsInTokensStayOneValueAndTouchNoOtherFile) {
  fs::create_directories(wendal.dataDir());
  // Joined to the cache directory as a path, the id "../x" leads to a file "x" one level up. A
  // file is put there before the service starts, and its content is read again at the end to show
  // that it was neither replaced nor removed.
  const fs::path bait = fs::path(wendal.dataDir()) / "x";
  std::ofstream(bait) << "bait";
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // Every file below the run directory but the program's own output.
  const auto files = [&] {
    // Directories are listed too, so one made by mistake for "a/b" would show up as well. The set
    // makes the comparison independent of the order in which the file system lists its entries.
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(wendal.dir())) {
      found.insert(fs::relative(entry.path(), wendal.dir()).string());
    }
    return found;
  };
  const std::set<std::string> before = files();
  for (const std::string& keyId : hostileKeyIds()) {
    SCOPED_TRACE(shown(keyId));
    // Without this the requests of earlier ids would be compared with the current one further
    // down.
    platform.clearReceived();
    fakes::FakeKey key;
    key.keyId = keyId;
    key.userId = kUserId;
    key.swVersion = "1.0";
    // The key and its schedules are stored under exactly this id. T1 and T9 can come back only if
    // the id arrives unchanged, so the answers already test the way to the platform.
    platform.putKey(key);
    platform.setSchedules(keyId, {scheduleOf(keyId, "T1", "L1")});
    platform.setDynamicTransaction(keyId, 5, scheduleOf(keyId, "T9", "L9"));

    EXPECT_THAT(download(keyId).body, HasSubstr(R"("id":"T1")"));
    // A plain file name names the key's file in the cache directory; any other names no file.
    const bool plain = !keyId.empty() && keyId != "." && keyId != ".." &&
                       keyId.find_first_of(std::string("/\0", 2)) == std::string::npos;
    // The comparison is exact, so a plain id must add its one file and any other id must add
    // nothing. "%2e%2e" and "k\nX-Injected: 2" are plain and appear under just these characters;
    // "..", "a/b" and the id with a NUL leave the set as it was.
    std::set<std::string> expected = before;
    if (plain) expected.insert("data/transactions/" + keyId);
    EXPECT_EQ(files(), expected);
    EXPECT_THAT(
        wendal.get("/wendal/api/v1/transactions/lock/perspective", bearer(tokenOf(keyId))).body,
        HasSubstr(R"("id":"T1")"));
    EXPECT_THAT(
        wendal.get("/wendal/api/v1/transactions/dynamic?rfId=5", bearer(tokenOf(keyId))).body,
        HasSubstr(R"("id":"T9")"));
    EXPECT_EQ(confirm(R"([{"lockId":"L1","transId":"T1"}])", keyId).body, "true\n");
    EXPECT_EQ(upload(kOneEvent, keyId).status, 200);
    const nlohmann::json body{
        {"id", keyId}, {"version", "2.0"}, {"longitude", 1.5}, {"latitude", 2.5}};
    EXPECT_EQ(sync(body.dump(), keyId).status, 200);

    EXPECT_THAT(strayRequests(), IsEmpty());
    // Every call that names the key names exactly this key, as one value.
    std::size_t named = 0;
    for (const PlatformRequest& request : platform.received()) {
      // The path of these two calls holds a lock's id, not the key's, so they are left out of the
      // comparison.
      if (!request.pathValue.empty() && request.call != PlatformCall::UpdateLockState &&
          request.call != PlatformCall::UpdateLastChange) {
        EXPECT_EQ(request.pathValue, keyId) << request.request.target;
        ++named;
      }
      // A request can name the key in its path and in its query, and each place counts. The lower
      // bound on `named` after the loop is needed because the comparisons would pass unnoticed if
      // no request named the key at all.
      if (const auto value = request.queryValue("keyId")) {
        EXPECT_EQ(*value, keyId) << request.request.target;
        ++named;
      }
    }
    // Max end, page and PENDING twice; dynamic; UPDATED; GetKey; the position update.
    EXPECT_GE(named, 9u);
    // Confirmed: no file is left.
    EXPECT_EQ(files(), before);
  }
  std::ifstream in(bait);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bait");
  EXPECT_EQ(wendal.get(kPingPath).status, 200);
}

// Here the ids come in request bodies: first as the key of a login, which creates it, then in an
// uploaded event and in a sync. On the way out they appear in paths, queries, JSON bodies and the
// claims of the new token.
TEST_F(KeyServiceSecurity, HostileKeyIdsInBodiesStayOneValue) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  for (const std::string& keyId : hostileKeyIds()) {
    SCOPED_TRACE(shown(keyId));
    platform.clearReceived();
    // A key the platform does not know yet: looked up, created and assigned to the user.
    const RawResponse answer = login(keyId);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_THAT(strayRequests(), IsEmpty());
    // at(0) throws when the call was never made, which fails the test instead of reading past the
    // end. The "?" given to value() equals none of the ids, so a missing member cannot pass for a
    // match.
    EXPECT_EQ(platform.received(PlatformCall::GetKey).at(0).pathValue, keyId);
    EXPECT_EQ(platform.received(PlatformCall::CreateKey).at(0).json().value("keyId", "?"), keyId);
    EXPECT_EQ(platform.received(PlatformCall::AssignKey).at(0).queryValue("keyId"), keyId);
    const auto token =
        wendal_test::decodeJwt(nlohmann::json::parse(answer.body).value("token", ""));
    ASSERT_TRUE(token);
    // The claims are JSON as well, so the id must come out of the token with its line breaks and
    // NUL in place.
    EXPECT_EQ(token->claims.value("keyId", "?"), keyId);

    // The key ids of an upload's events and of a sync body go to the platform in bodies.
    platform.clearReceived();
    const nlohmann::json events = nlohmann::json::array(
        {{{"id", 1}, {"keyId", keyId}, {"type", 3}, {"rfId", kLockRf}, {"serial", kLockSerial}}});
    EXPECT_EQ(upload(events.dump()).body, "[{\"id\":1}]\n");
    EXPECT_EQ(sync(nlohmann::json{{"id", keyId}}.dump()).status, 200);
    EXPECT_THAT(strayRequests(), IsEmpty());
    std::set<std::string> sent;
    for (const PlatformRequest& request : platform.received(PlatformCall::LogEvent)) {
      sent.insert(request.json().value("keyId", "?"));
    }
    // Asks only that the id is among those sent; log requests that name another key do not fail
    // the test.
    EXPECT_TRUE(sent.contains(keyId));
  }
  EXPECT_EQ(wendal.get(kPingPath).status, 200);
}

TEST_F(KeyServiceSecurity, PlatformValuesWithLineBreaksStayInTheirPlace) {
  // The platform's own answers carry values that the service sends back to it.
  const std::string userId = "u-1\r\nX-Injected: 1/../x?_ts=1";
  const std::string orvanToken = "t\r\nX-Injected: 2&_ts=2#f";
  platform.addUser({"bob", "pw-b0b", userId, orvanToken, {"JSESSIONID=b0b-c00k1e"}});
  fakes::FakeKey key;
  key.keyId = "key-bob";
  key.userId = userId;
  platform.putKey(key);
  fakes::FakeLock lock;
  lock.lockId = "lock\r\nX-Injected: 3/../../key?keyId=x";
  // The event uploaded below carries the same rfId 300 and serial 400. That is how the service
  // comes to this lock and has to put its id into the paths of two calls.
  lock.rfId = 300;
  lock.serialNo = 400;
  platform.putLock(lock);
  ASSERT_NO_FATAL_FAILURE(startWendal());

  const RawResponse answer = wendal.postJson(
      kLoginPath, R"({"username":"bob","password":"pw-b0b","key":{"id":"key-bob"}})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  remember(nlohmann::json::parse(answer.body).value("token", ""));
  // The value read from the path must be the whole user id, slash and question mark included, and
  // the one read from the query the whole token.
  const PlatformRequest keyholder = platform.received(PlatformCall::Keyholder).at(0);
  EXPECT_EQ(keyholder.pathValue, userId);
  EXPECT_EQ(keyholder.queryValue("_token"), orvanToken);

  EXPECT_EQ(upload(R"([{"id":5,"type":3,"rfId":300,"serial":400,"time":7}])", "key-bob").body,
            "[{\"id\":5}]\n");
  EXPECT_EQ(platform.received(PlatformCall::UpdateLockState).at(0).pathValue, lock.lockId);
  EXPECT_EQ(platform.received(PlatformCall::UpdateLastChange).at(0).pathValue, lock.lockId);
  // The fake found the lock by the id it received, so the update has reached the right one.
  EXPECT_EQ(platform.lock(lock.lockId)->state, "CLOSED");
  EXPECT_THAT(strayRequests(), IsEmpty());
  EXPECT_THAT(secretsIn(wendal.standardOutput() + wendal.standardError(),
                        {"pw-b0b", "b0b-c00k1e", orvanToken}),
              IsEmpty());
}

// Everything the service writes at the debug level, in both forms, over every route, its
// failures included, holds none of the run's secrets.
TEST_F(KeyServiceSecurity, NoSecretInAnyLineAtTheDebugLevel) {
  // Each round starts the service anew in one of the two log forms, makes good calls and then
  // failing ones, and searches both output streams. The failures matter because error messages are
  // built from requests and answers.
  for (const char* format : {"json", "pretty"}) {
    SCOPED_TRACE(format);
    ASSERT_NO_FATAL_FAILURE(startWendal({"-level", "debug", "-format", format}));
    expectEveryRouteWorks();
    // A wrong password is still something a user typed. It is not one of the run's configured
    // values, so it is searched for by name below.
    EXPECT_EQ(wendal.postJson(kLoginPath, loginBody(kKey, "wrong-pa55word-3")).status, 401);
    EXPECT_EQ(wendal.get("/wendal/api/v1/refresh", bearer(tokenOf(kKey))).status, 200);
    EXPECT_EQ(
        wendal.get("/wendal/api/v1/transactions/dynamic?rfId=1", bearer(tokenOf(kKey))).status,
        200);
    // The platform refuses the service's credentials and the key's session.
    platform.requireBasicAuth("someone", "else");
    EXPECT_EQ(download().status, 500);
    EXPECT_EQ(upload().body, "null\n");
    platform.requireBasicAuth(config.orvandUsername, config.orvandPassword);
    platform.answerAlways(PlatformCall::Keyholder, fakes::Answer{500, R"({"error":"down"})"});
    EXPECT_EQ(login().status, 200);
    // Proves that debug lines were written in the chosen form. Without this the search for secrets
    // would also pass on an empty or quieter log.
    EXPECT_THAT(wendal.standardError(),
                HasSubstr(std::string(format) == "json" ? "\"level\":\"debug\"" : "DEBUG"));
    expectNoSecretsWritten();
    EXPECT_THAT(secretsIn(wendal.standardOutput() + wendal.standardError(),
                          {"wrong-pa55word-3", "c29tZW9uZTplbHNl"}),
                IsEmpty());
    // The next round needs a platform that answers normally again and no service left running from
    // this one.
    platform.clearAllAnswers();
    wendal.kill();
  }
}

// ---- The gateway ----------------------------------------------------------------------------

// Device identifiers that must stay one value on their way to the platform, Sigfox and Fastnet.
std::vector<std::string> hostileDeviceIds() {
  // "a&euid=x&offset=9" repeats names that the gateway's own lookup query uses, so a raw "&" would
  // show as a name given twice. The last entry ends with an empty line and could complete a
  // request of its own. The NUL entry needs its length, as the literal would end at "n".
  return {"CB\r\nX-Injected: 1",
          "CB\nX-Injected: 2",
          "a&euid=x&offset=9",
          "%",
          "%2F..%2F",
          "../x",
          "a/b",
          "k#f?x=1",
          " k ",
          std::string("n\0l", 3),
          "k HTTP/1.1\r\nX-Injected: 3\r\n\r\n"};
}

// The number of times `name` stands as a name in the query text `query`.
std::size_t queryNames(std::string_view query, std::string_view name) {
  // Works on the query as it was sent, without decoding: "euid=a&offset=0&euid=b" gives 2 for
  // "euid", while an encoded "%26euid%3Db" stays part of a value and is not counted. A part
  // without "=" is compared as a whole.
  std::size_t count = 0;
  std::stringstream in{std::string(query)};
  for (std::string part; std::getline(in, part, '&');) {
    if (part.substr(0, part.find('=')) == name) ++count;
  }
  return count;
}

// Looks at names only, as strayRequests() does for the key service.
bool anyInjectedHeader(const std::vector<fakes::RecordedRequest>& requests) {
  for (const fakes::RecordedRequest& request : requests) {
    for (const auto& [name, value] : request.headers) {
      if (name.find("Injected") != std::string::npos) return true;
    }
  }
  return false;
}

class GatewaySecurity : public GatewayTest {
 protected:
  std::optional<server::testing::RawResponse> callback(std::string_view path,
                                                       const nlohmann::json& body) {
    // Sends the right secret, so that a callback is not turned away before its values are used.
    // The result is empty when no answer came.
    return post(path, body.dump(), std::string("Bearer ") + kCallbackSecret);
  }
};

TEST_F(GatewaySecurity, CallbackValuesReachThePlatformAndSigfoxAsOneValue) {
  settings_["PollFreqMinute"] = 60;  // one pass; the callbacks are what is tested here
  start();
  ASSERT_TRUE(waitForListener());
  for (const std::string& id : hostileDeviceIds()) {
    SCOPED_TRACE(shown(id));
    // The fake keeps the requests of all rounds, so the count before the callback tells which is
    // new. Asserting exactly one more also makes back() below valid and surely the request of this
    // id.
    const std::size_t lookups = platform_.lookupRequests().size();
    const auto data = callback("/sigfox/data", {{"device", id}, {"data", "000511"}, {"time", 1}});
    ASSERT_TRUE(data);
    EXPECT_EQ(data->status, 201);
    const auto found = platform_.lookupRequests();
    ASSERT_EQ(found.size(), lookups + 1);
    EXPECT_EQ(fakes::queryValue(found.back().query, "euid"), id);
    // For "a&euid=x&offset=9" sent raw, both counts would be 2. The decoded value alone would not
    // show an extra name.
    EXPECT_EQ(queryNames(found.back().query, "euid"), 1u);
    EXPECT_EQ(queryNames(found.back().query, "offset"), 1u);
    EXPECT_EQ(found.back().path, fakes::FakePlatformIot::kDevicePath);

    const std::size_t releases = sigfox_.disengageV1Requests().size();
    // The error callback leads to a release at Sigfox, where the id stands in the path and not in
    // the query.
    const auto error = callback("/sigfox/error", {{"sourceId", id}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 201);
    const auto released = sigfox_.disengageV1Requests();
    ASSERT_EQ(released.size(), releases + 1);
    EXPECT_EQ(fakes::FakeSigfox::deviceOf(released.back().path, "/api/devices/"), id);
    // A raw "?" in an id such as "k#f?x=1" would have opened a query here.
    EXPECT_EQ(released.back().query, "");
  }
  EXPECT_FALSE(anyInjectedHeader(platform_.peer().requests()));
  EXPECT_FALSE(anyInjectedHeader(sigfox_.peer().requests()));
}

// Here the same values come from the platform's device lists. Each EUID is used three times: for a
// device polled at Sigfox, for a LoRa registration and for a LoRa deletion at Fastnet.
TEST_F(GatewaySecurity, PlatformDeviceValuesReachSigfoxAndFastnetAsOneValue) {
  std::vector<PlatformDevice> polled;
  std::vector<PlatformDevice> registrations;
  std::vector<PlatformDevice> deletions;
  std::int64_t id = 100;
  for (const std::string& euid : hostileDeviceIds()) {
    // Three ids per EUID keep the devices apart: the first round uses 101 to poll, 102 to register
    // and 103 to delete, the next starts at 104.
    ++id;
    polled.push_back(device(id, euid, "PAC-" + std::to_string(id)));
    PlatformDevice lora = fakes::pendingDevice(++id, 2, euid);
    lora.registered = false;
    registrations.push_back(lora);
    deletions.push_back(fakes::pendingDevice(++id, 2, euid));
  }
  platform_.setDevicePageAnswers(
      {Answer{200, fakes::platformEnvelope(fakes::platformPage(polled, 1000, 0))}});
  platform_.setPendingRegistrations(registrations);
  platform_.setPendingDeletions(deletions);
  settings_["PollFreqMinute"] = 60;
  start();
  // The lists must be in place before start(), since the first pass reads them. The wait ends when
  // as many requests as there are deletions have reached the platform; the checks below count on
  // the polls and registrations being done by then.
  ASSERT_TRUE(platform_.waitForRequestsTo(fakes::FakePlatformIot::kDeletedPath, deletions.size()));

  for (const std::string& euid : hostileDeviceIds()) {
    SCOPED_TRACE(shown(euid));
    const auto pages = sigfox_.messageRequests(euid);
    ASSERT_EQ(pages.size(), 1u);
    // A raw "?" or "#" in the EUID would have cut the path off before this ending.
    EXPECT_TRUE(pages[0].path.ends_with("/messages")) << pages[0].path;
    EXPECT_EQ(queryNames(pages[0].query, "offset"), 1u);
    EXPECT_EQ(queryNames(pages[0].query, "limit"), 1u);
    std::size_t created = 0;
    for (const auto& request : fastnet_.creationRequests()) {
      // With exceptions turned off, a body that is not JSON gives a discarded value. It is no
      // object, so the next line fails and shows the body.
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << request.body;
      if (body.value("eui", "") == euid) ++created;
    }
    // A LoRa device's name ends in the last two characters of its EUID: a shorter one is refused.
    EXPECT_EQ(created, euid.size() < 2 ? 0u : 1u);
    std::size_t deleted = 0;
    for (const auto& request : fastnet_.deletionRequests()) {
      // A mote equal to the whole EUID and an empty query show that neither a slash nor a question
      // mark split it. Deletion needs no device name, so even the EUID "%" must be deleted once.
      const auto path = fakes::FakeFastnet::parsePath(request.path);
      if (path && path->mote == euid && request.query.empty()) ++deleted;
    }
    EXPECT_EQ(deleted, 1u);
  }
  EXPECT_FALSE(anyInjectedHeader(sigfox_.peer().requests()));
  EXPECT_FALSE(anyInjectedHeader(fastnet_.peer().requests()));
  // The one-character EUID "%" is the registration that was refused, so of the 11 only 10 are
  // confirmed.
  EXPECT_EQ(platform_.confirmedIds(fakes::FakePlatformIot::kRegisteredPath).size(),
            registrations.size() - 1);
}

// The token server's answer is what carries the line break this time. The gateway would put the
// token into the Authorization header of its next calls, where a raw break would start a new
// header.
TEST_F(GatewaySecurity, AThingParkTokenWithALineBreakSmugglesNoHeader) {
  fakes::FakeThingPark thingpark;
  settings_["LoraWanNetwork"] = "Comsol";
  settings_["ComsolURL"] = thingpark.deviceApiUrl();
  settings_["ComsolTokenURL"] = thingpark.tokenUrl();
  settings_["ComsolThingParkProfile"] = "orvan-profile";
  settings_["ComsolThingParkLogin"] = "gateway@orvan";
  thingpark.setTokenAnswers({Answer{200, nlohmann::json{{"access_token", "tok\r\nX-Injected: 1"},
                                                        {"token_type", "bearer"},
                                                        {"expires_in", 3600}}
                                             .dump()}});
  start();
  // Waits for three requests to this path, which gives the gateway time to fetch the token and try
  // to use it.
  ASSERT_TRUE(platform_.waitForRequestsTo(fakes::FakePlatformIot::kRegisterPath, 3));
  EXPECT_FALSE(thingpark.tokenRequests().empty());
  EXPECT_FALSE(anyInjectedHeader(thingpark.peer().requests()));
  // The loop may have nothing to check: sending no creation at all is as good an outcome as
  // sending one with the token kept in a single header. In both cases no LoRa device may be
  // confirmed.
  for (const auto& request : thingpark.creationRequests()) {
    EXPECT_EQ(request.headerValues("Authorization").size(), 1u);
  }
  EXPECT_EQ(loRaConfirmations(), 0u);
  // The output is read after the process has ended, so no line can be added after the search.
  gateway_->kill();
  EXPECT_EQ(gateway_->standardOutput().find("X-Injected"), std::string::npos);
}

TEST_F(GatewaySecurity, OversizedHeadersAtTheListenerGetAnAnswerAndCallbacksGoOn) {
  settings_["PollFreqMinute"] = 60;
  start();
  ASSERT_TRUE(waitForListener());
  const std::string field(100 * 1024, 'b');
  const std::string big(2 * 1024 * 1024, 'a');
  // A head beyond 1 MiB is refused; one long field inside it is a callback like any other.
  const std::pair<std::string, int> lines[] = {
      {"X-Big: " + big + "\r\n", 431},
      {"X-Big: " + field + "\r\nAuthorization: Bearer " + kCallbackSecret + "\r\n", 201},
      {"Authorization: Bearer " + field + "\r\n", 401},
  };
  for (const auto& [line, status] : lines) {
    const auto answer =
        server::testing::exchange(listenPort_, "POST /sigfox/data HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                   line + "Content-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
  }
  const auto deep = post("/sigfox/data", std::string(500000, '[') + std::string(500000, ']'),
                         std::string("Bearer ") + kCallbackSecret);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 201);  // nothing decodes: an empty identifier, no device
  const auto healthy =
      callback("/sigfox/data", {{"device", kCalling}, {"data", "000511"}, {"time", 1}});
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 201);
  EXPECT_EQ(healthy->body, kHandled);
  EXPECT_EQ(framesOf(kCalling), 1u);
}

}  // namespace
}  // namespace faults
