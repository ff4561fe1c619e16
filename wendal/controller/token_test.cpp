/*
 * Tests the token functions directly, without a server. ClaimsContext builds a request context
 * that carries the claims as the middleware would leave them, and verifiedClaims supplies a
 * complete set that tests change one claim at a time. Signed tokens are decoded again to compare
 * header, claims and signature, and failing reads must throw the framework's 500 error. Expiry
 * calculations are checked between two clock readings, because the function reads the clock
 * itself.
 */
#include "wendal/controller/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/web/bearer_token.h"
#include "core/web/jwt.h"
#include "tests/wendal/test_tokens.h"

namespace controller {
namespace {

using wendal_test::decodeJwt;

// Signs the tokens and checks them again; tests that need a wrong secret write it in place.
constexpr std::string_view kSecret = "token-test-secret";

// A request context as the bearer-token middleware leaves it: the verified claims under "user".
class ClaimsContext {
 public:
  // An empty optional leaves the request without claims, as on a route the middleware did not
  // handle. The output discards what is written to it.
  explicit ClaimsContext(std::optional<nlohmann::json> claims)
      : request_(refreshRequest()),
        output_{[](std::string_view) {}, false},
        context_(request_, connection_, output_) {
    if (claims) context_.set(std::string(web::kUserKey), std::move(*claims));
  }
  web::Context& get() { return context_; }

 private:
  static server::Request refreshRequest() {
    server::Request request;
    request.method = "GET";
    request.target = "/wendal/api/v1/refresh";
    return request;
  }

  // The context is built from the three members above it. Members are constructed in the order of
  // declaration, so it has to stay last.
  server::Request request_;
  server::ConnectionInfo connection_;
  web::Output output_;
  web::Context context_;
};

// Claims as the verifier hands them on: every number a double.
nlohmann::json verifiedClaims(double exp) {
  return {{"userId", "user-1"},
          {"sessionCookie", "SID=1; Path=/"},
          {"orvanToken", "orvan-1"},
          {"keyId", "key-1"},
          {"exp", exp}};
}

// Runs `call` and expects it to end the request with the framework's 500.
template <class Call>
void expectInternalServerError(Call call) {
  // Reaching ADD_FAILURE means the call returned normally. An exception of another type is not
  // caught here and fails the test through the framework.
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const web::HttpError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.bodyJson(), R"({"message":"Internal Server Error"})");
  }
}

TEST(SignToken, CarriesExactlyTheFiveClaims) {
  // The rows cover an ordinary session, empty texts with expiry 0, characters that JSON must
  // escape with a negative expiry, and the largest 64-bit expiry.
  const struct {
    std::string userId, cookie, orvanToken, keyId;
    std::int64_t exp;
  } cases[] = {
      {"user-1", "JSESSIONID=abc; Path=/; HttpOnly", "orvan-1", "key-1", 1'900'000'000},
      {"", "", "", "", 0},
      {"ü\"\\\n", "c\x01", "t/?&#", "../k", -5},
      {"u", "c", "t", "k", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyId);
    // 99, 98 and true fill the expiry and key-active fields; the exact comparison of the claims
    // below shows that none of them gets into the token.
    shared::LoginResponse login{c.userId, c.cookie, c.orvanToken, 99, 98, true};
    const SignedToken signedToken = signToken(kSecret, login, c.keyId, c.exp);
    ASSERT_FALSE(signedToken.Error);
    const auto decoded = decodeJwt(signedToken.Token, kSecret);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->signatureValid);
    EXPECT_EQ(decoded->header, nlohmann::json::parse(R"({"alg":"HS256","typ":"JWT"})"));
    EXPECT_EQ(decoded->claims, (nlohmann::json{{"userId", c.userId},
                                               {"sessionCookie", c.cookie},
                                               {"orvanToken", c.orvanToken},
                                               {"keyId", c.keyId},
                                               {"exp", c.exp}}));
    // Checks the raw text, because a parsed number would not show the notation: exp must come last
    // and be written as a plain integer, even at the 64-bit maximum.
    EXPECT_THAT(decoded->claimsText, ::testing::EndsWith("\"exp\":" + std::to_string(c.exp) + "}"));
    // The token can still be decoded with another secret; just its signature no longer matches.
    EXPECT_FALSE(decodeJwt(signedToken.Token, "another secret")->signatureValid);
  }
}

// The byte ff can never occur in UTF-8, and c3 opens a two-byte character that does not follow.
// Each is replaced by U+FFFD, the bytes ef bf bd, and signing goes on.
TEST(SignToken, TextThatIsNotUtf8IsReplacedRatherThanFailing) {
  shared::LoginResponse login{"user", "bad\xff", "t", 0, 0, false};
  const SignedToken signedToken = signToken(kSecret, login, "key\xc3", 10);
  ASSERT_FALSE(signedToken.Error);
  const auto decoded = decodeJwt(signedToken.Token, kSecret);
  ASSERT_TRUE(decoded && decoded->claims.is_object());
  EXPECT_EQ(decoded->claims["sessionCookie"], "bad\xef\xbf\xbd");
  EXPECT_EQ(decoded->claims["keyId"], "key\xef\xbf\xbd");
}

// The expiry second itself still counts as valid: a token for 1000 passes at 1000 and fails at
// 1001.
TEST(SignToken, VerifiesWithTheMiddlewaresCheckUpToItsExpiry) {
  const SignedToken signedToken =
      signToken(kSecret, shared::LoginResponse{"u", "c", "t"}, "k", 1'000);
  EXPECT_TRUE(web::verifyHS256(signedToken.Token, kSecret, 1'000));
  EXPECT_FALSE(web::verifyHS256(signedToken.Token, kSecret, 1'001));
  EXPECT_FALSE(web::verifyHS256(signedToken.Token, "other", 1'000));
}

TEST(RefreshSession, KeepsTheSessionAndSetsTheNewExpiry) {
  // Expiries in the past are signed like any other; refreshSession does not judge the value it is
  // given.
  for (const std::int64_t exp : {std::int64_t{0}, std::int64_t{-10}, std::int64_t{1'900'000'000}}) {
    SCOPED_TRACE(exp);
    // The old expiry differs from all three new ones, so a token that kept it would be noticed.
    ClaimsContext ctx(verifiedClaims(1'800'000'000.0));
    auto [session, error] = refreshSession(ctx.get(), kSecret, exp);
    ASSERT_FALSE(error);
    EXPECT_EQ(session.UserID, "user-1");
    EXPECT_EQ(session.SessionCookie, "SID=1; Path=/");
    EXPECT_EQ(session.ExpireAt, exp);
    EXPECT_EQ(session.ExpireIn, 3600);
    EXPECT_FALSE(session.KeyActive);
    const auto decoded = decodeJwt(session.Token, kSecret);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->signatureValid);
    // The new token must equal the old claims except for exp, which is set as an integer here.
    nlohmann::json expected = verifiedClaims(0);
    expected["exp"] = exp;
    EXPECT_EQ(decoded->claims, expected);
  }
}

// Tries each of the four claims in four ways: absent, a number, an array and a boolean.
TEST(RefreshSession, MissingOrWrongKindOfClaimEndsTheRequest) {
  for (const char* claim : {"userId", "sessionCookie", "orvanToken", "keyId"}) {
    for (const nlohmann::json& replacement :
         {nlohmann::json(), nlohmann::json(1.0), nlohmann::json::array(), nlohmann::json(true)}) {
      nlohmann::json claims = verifiedClaims(1e9);
      // The null in the list is a marker for removing the claim; it is not stored as a value.
      if (replacement.is_null()) {
        claims.erase(claim);
      } else {
        claims[claim] = replacement;
      }
      SCOPED_TRACE(claims.dump());
      ClaimsContext ctx(claims);
      expectInternalServerError([&] { refreshSession(ctx.get(), kSecret, 5); });
    }
  }
  // No exp is needed to refresh.
  nlohmann::json noExp = verifiedClaims(0);
  // The old expiry is never read during a refresh, so its absence must not matter.
  noExp.erase("exp");
  ClaimsContext ctx(noExp);
  EXPECT_FALSE(refreshSession(ctx.get(), kSecret, 5).second);
}

TEST(GetKeyId, ReadsTheTextClaim) {
  ClaimsContext good(verifiedClaims(1e9));
  EXPECT_EQ(getKeyId(good.get()), "key-1");

  // Numbers are not turned into text, so a numeric key id is refused like a missing one.
  nlohmann::json numeric = verifiedClaims(1e9);
  numeric["keyId"] = 42.0;
  nlohmann::json missing = verifiedClaims(1e9);
  missing.erase("keyId");
  // The last two entries reach the check before the claim lookup: claims that are an array instead
  // of an object, and a request with no claims at all.
  for (const std::optional<nlohmann::json>& claims :
       {std::optional<nlohmann::json>(numeric), std::optional<nlohmann::json>(missing),
        std::optional<nlohmann::json>(nlohmann::json::array()), std::optional<nlohmann::json>()}) {
    SCOPED_TRACE(claims ? claims->dump() : "no claims on the request");
    ClaimsContext ctx(claims);
    expectInternalServerError([&] { getKeyId(ctx.get()); });
  }
}

TEST(GetExp, CutsTowardZeroAndPrintsTheTraceLine) {
  // -7.5 becomes -7, which tells cutting toward zero from rounding down. The values of 1e300 in
  // either direction lie far outside 64 bits and are held at the nearest end.
  const struct {
    double exp;
    std::int64_t seconds;
  } cases[] = {
      {1'900'000'000.0, 1'900'000'000},
      {1234.9, 1234},
      {-7.5, -7},
      {0.0, 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp);
    ClaimsContext ctx(verifiedClaims(c.exp));
    ::testing::internal::CaptureStdout();
    const std::int64_t seconds = getExp(ctx.get());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The printed line shows the held value, not the number from the claim.
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(printed, "temp [" + std::to_string(c.seconds) + "]\n");
  }
}

TEST(GetExp, MissingOrWrongKindEndsTheRequestWithoutTrace) {
  nlohmann::json text = verifiedClaims(0);
  // Digits in a text are not a number, so the claim is refused rather than parsed.
  text["exp"] = "1900000000";
  nlohmann::json missing = verifiedClaims(0);
  missing.erase("exp");
  for (const nlohmann::json& claims : {text, missing}) {
    SCOPED_TRACE(claims.dump());
    ClaimsContext ctx(claims);
    ::testing::internal::CaptureStdout();
    expectInternalServerError([&] { getExp(ctx.get()); });
    // The exception is thrown before the trace line would be written.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST(ExpiryAfter, AddsTheLifetimeAndDropsTheFraction) {
  using namespace std::chrono_literals;
  const auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Rounds down for negative values too: for -1500 and 1000 the quotient is -1 and a remainder is
  // left with differing signs, so the result is -2. The same rule holds in expiryAfter.
  const auto floorDiv = [](std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
  };
  // The fractions of 1900 ms and -1500 ms catch a version that cuts the lifetime to seconds before
  // adding the clock.
  for (const std::chrono::nanoseconds lifetime :
       {std::chrono::nanoseconds(90min), std::chrono::nanoseconds(1900ms),
        std::chrono::nanoseconds(-1500ms), std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE(lifetime.count());
    const std::int64_t lifetimeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
    // The function reads the clock between these two readings. Adding the lifetime and rounding
    // down keep their order, so the result must lie between the two bounds.
    const std::int64_t before = nowMs();
    const std::int64_t exp = expiryAfter(lifetime);
    const std::int64_t after = nowMs();
    EXPECT_GE(exp, floorDiv(before + lifetimeMs, 1000));
    EXPECT_LE(exp, floorDiv(after + lifetimeMs, 1000));
  }
  // The largest configurable lifetimes do not overflow.
  EXPECT_GT(expiryAfter(std::chrono::nanoseconds::max()), 9'000'000'000);
  // The smallest lifetime is about -9.22e9 seconds. With the present Unix time added the sum stays
  // below -7e9 as long as the clock is under roughly 2.2e9.
  EXPECT_LT(expiryAfter(std::chrono::nanoseconds::min()), -7'000'000'000);
}

}  // namespace
}  // namespace controller
