/*
 * Tests signing and verifying of HS256 tokens against a fixed clock and secret. Most tokens come
 * from craft, which signs any header and claims through OpenSSL's HMAC call rather than the code
 * under test, so a test can pair a valid signature with a bad header or bad claims. The cases
 * cover time limits, malformed tokens, and agreement between the short claims reader and the
 * general JSON parser.
 */
#include "core/web/jwt.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/text/base64.h"

namespace web {
namespace {

// Passed to verifyHS256 as the current time, so that the time cases give the same result whenever
// the tests run.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecret = "s3cret";

// A token with any header and claims, signed with HMAC of `digest` (nullptr: no signature).
std::string craft(std::string_view header, std::string_view claims, std::string_view secret,
                  const EVP_MD* digest = EVP_sha256()) {
  // The signature covers the encoded header, the dot and the encoded claims, the same bytes that
  // verifyHS256 signs again to compare.
  std::string token = text::base64UrlEncode(header) + "." + text::base64UrlEncode(claims);
  // The closing dot stays, so the token still has three parts, the last one empty.
  if (!digest) return token + ".";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Writes the digest's own length, 32 bytes for SHA-256 and 64 for SHA-512, and EVP_MAX_MD_SIZE
  // leaves room for either.
  HMAC(digest, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), out, &length);
  return token + "." + text::base64UrlEncode(std::string(reinterpret_cast<char*>(out), length));
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

TEST(JwtTest, VerifiesAStandardToken) {
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0"
      "IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  // The token has an "iat" earlier than kNow and no "exp", so its age does not matter.
  const auto claims = verifyHS256(token, "your-256-bit-secret", kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "1234567890");
  EXPECT_EQ((*claims)["name"], "John Doe");
  EXPECT_TRUE((*claims)["iat"].is_number_float());
  EXPECT_EQ((*claims)["iat"].get<double>(), 1516239022.0);
  EXPECT_FALSE(verifyHS256(token, "another-secret", kNow));
}

TEST(JwtTest, SignedTokensVerifyAndCarryTheirClaims) {
  const nlohmann::json claims = {
      {"userId", "u1"}, {"keyId", "k1"}, {"exp", kNow + 60}, {"nested", {{"n", 1}}}};
  const auto token = signHS256(claims, kSecret);
  ASSERT_TRUE(token);
  // verifyHS256 compares the encoded header with this exact text and skips decoding when they
  // match, so signed tokens must begin with it.
  EXPECT_EQ(token->substr(0, token->find('.')), text::base64UrlEncode(kHs256));
  const auto verified = verifyHS256(*token, kSecret, kNow);
  ASSERT_TRUE(verified);
  EXPECT_EQ((*verified)["userId"], "u1");
  EXPECT_EQ((*verified)["keyId"], "k1");
  EXPECT_TRUE((*verified)["exp"].is_number_float());
  EXPECT_EQ((*verified)["exp"].get<double>(), static_cast<double>(kNow + 60));
  // Only the top level turns into doubles.
  EXPECT_TRUE((*verified)["nested"]["n"].is_number_integer());

  // Pre-encoded claims go out byte for byte.
  const std::string encoded = R"({"userId":"u1","exp":1700000060})";
  const auto exact = signHS256Encoded(encoded, kSecret);
  ASSERT_TRUE(exact);
  // Drops the header and its dot; the text up to the next dot is then the claims part.
  const auto middle = exact->substr(exact->find('.') + 1);
  EXPECT_EQ(text::base64UrlDecode(middle.substr(0, middle.find('.'))), encoded);
  EXPECT_TRUE(verifyHS256(*exact, kSecret, kNow));

  // An empty secret is a key like any other.
  const auto unkeyed = signHS256(claims, "");
  ASSERT_TRUE(unkeyed);
  EXPECT_TRUE(verifyHS256(*unkeyed, "", kNow));
  EXPECT_FALSE(verifyHS256(*unkeyed, kSecret, kNow));
}

TEST(JwtTest, TimeClaims) {
  struct Case {
    const char* claims;
    bool accepted;
  };
  // Fractions are cut before comparing: an "exp" of 1700000000.9 becomes 1700000000, equal to
  // kNow, and passes, while 1699999999.9 becomes 1699999999 and has expired. A claim of the wrong
  // type is refused rather than treated as absent.
  const Case cases[] = {
      {R"({})", true},
      {R"({"exp":1700000000})", true},  // good through its own second
      {R"({"exp":1699999999})", false},
      {R"({"exp":1700000000.9})", true},
      {R"({"exp":1699999999.9})", false},  // the fraction is cut off
      {R"({"exp":-1})", false},
      {R"({"exp":1e300})", true},
      {R"({"exp":"1800000000"})", false},
      {R"({"exp":null})", false},
      {R"({"nbf":1700000000})", true},
      {R"({"nbf":1700000001})", false},
      {R"({"nbf":true})", false},
      {R"({"iat":1700000000})", true},
      {R"({"iat":1700000001})", false},
      {R"({"iat":"x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    EXPECT_EQ(verifyHS256(craft(kHs256, c.claims, kSecret), kSecret, kNow).has_value(), c.accepted);
  }
}

TEST(JwtTest, RefusesOtherAlgorithmsAndMalformedTokens) {
  const std::string claims = R"({"exp":1800000000})";
  const std::string good = craft(kHs256, claims, kSecret);
  ASSERT_TRUE(verifyHS256(good, kSecret, kNow));
  std::string flipped = good;
  // Picks a character that differs from the present one, so the token keeps its length but is
  // never equal to the good one.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  // Several headers here carry a valid HMAC-SHA256 signature, so only the "alg" check can refuse
  // them; it is case-sensitive and wants a string. The entries cut from or added to the good token
  // change the number of dots, empty the signature, or put "=" where the unpadded form has none.
  const std::string refused[] = {
      craft(R"({"alg":"HS512","typ":"JWT"})", claims, kSecret, EVP_sha512()),
      craft(R"({"alg":"HS384","typ":"JWT"})", claims, kSecret, EVP_sha384()),
      craft(R"({"alg":"none","typ":"JWT"})", claims, kSecret, nullptr),
      craft(R"({"alg":"none"})", claims, kSecret),
      craft(R"({"alg":"hs256"})", claims, kSecret),
      craft(R"({"alg":1})", claims, kSecret),
      craft(R"({"typ":"JWT"})", claims, kSecret),
      craft(R"(["HS256"])", claims, kSecret),
      craft("not json", claims, kSecret),
      craft(kHs256, R"(["claims"])", kSecret),
      craft(kHs256, R"("text")", kSecret),
      craft(kHs256, "{", kSecret),
      craft(kHs256, claims, "other secret"),
      flipped,
      good.substr(0, good.rfind('.')),
      good + ".extra",
      good.substr(0, good.rfind('.') + 1),
      "a.b.c",
      "..",
      "",
      "=" + good,
      good + "=",
  };
  for (const auto& token : refused) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(verifyHS256(token, kSecret, kNow));
  }
}

// Claims in the shape this service writes take a shorter road than any others; both must read a
// text as the general JSON parser does (top-level numbers then as doubles).
TEST(JwtTest, ClaimsReadAsTheJsonParserReadsThem) {
  // The number of digits picks the reader: 123456789012345678 has 18 and fits the short one, but
  // the 20-digit values beside it send that whole text to the general parser. Negative numbers,
  // fractions, escapes, nesting and blanks do the same.
  const std::string texts[] = {
      R"({"userId":"u","keyId":"k","exp":1800000000})",
      R"({})",
      R"({"":"","n":0})",
      R"({"a":"1","a":2})",  // the later value counts
      R"({"big":123456789012345678,"bigger":12345678901234567890,"huge":99999999999999999999})",
      R"({"neg":-5,"float":1.5,"exp1":1e3,"lead":0})",
      R"({"esc":"a\"b\u00e9","utf8":"Ã©","nested":{"n":1},"list":[1,"x"],"t":true})",
      R"( {"spaced" : "yes" , "n" : 7 } )",
      R"({"tilde":"~!#$%&'()*+,-./:;<=>?@[]^_`{|}"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto expected = nlohmann::json::parse(text);
    for (auto& [name, value] : expected.items()) {
      // Repeats the conversion verifyHS256 applies to its claims, so both sides hold doubles at
      // the top level.
      if (value.is_number()) value = value.get<double>();
    }
    const auto claims = verifyHS256(craft(kHs256, text, kSecret), kSecret, kNow);
    ASSERT_TRUE(claims);
    EXPECT_EQ(*claims, expected);
    // The JSON library treats 1 and 1.0 as equal, so comparing the printed text also catches a
    // number kept in the wrong type.
    EXPECT_EQ(claims->dump(), expected.dump());
  }
  // Text the JSON parser refuses is refused as well, however close to the usual shape.
  for (const char* text : {R"({"a":"x",})", R"({"a":01})", R"({"a":"x"}x)", "{\"a\":\"\x01\"}",
                           "{\"a\":\"\xFF\"}", R"({"a":})", R"({"a" "x"})"}) {
    // The short reader gives nullopt for these and hands them on, so refusal needs the general
    // parser to fail too. In "01" it is the leading zero that stops the short reader.
    SCOPED_TRACE(text);
    EXPECT_FALSE(verifyHS256(craft(kHs256, text, kSecret), kSecret, kNow));
  }
}

// A token whose signature fails is refused whatever its claims hold.
TEST(JwtTest, AForgedTokenIsRefusedBeforeItsClaimsAreRead) {
  // The first claims would be accepted under the right secret, so only the signature can refuse
  // that token.
  for (const char* claims : {R"({"exp":1800000000})", "{", "not json", R"(["x"])"}) {
    SCOPED_TRACE(claims);
    EXPECT_FALSE(verifyHS256(craft(kHs256, claims, "forger"), kSecret, kNow));
  }
}

}  // namespace
}  // namespace web
