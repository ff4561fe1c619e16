/*
 * Checks signing and verifying of HS256 tokens against signatures made with OpenSSL's one-shot
 * HMAC, apart from the code under test. craft encodes header and claims itself, while signEncoded
 * takes parts already encoded, so that a badly encoded part can still carry a matching signature.
 * This matters because verifyHS256 checks the signature before it reads the claims: with a wrong
 * one, a case about claims would be refused too early to show anything. The tests pass a fixed
 * time, so the clock has no say in the results.
 */
#include "core/web/jwt.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "core/text/base64.h"

namespace web {
namespace {

// The times in the claims below are written around this value: 1700000000 is the current second,
// 1800000000 lies ahead. Changing it means changing them.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecret = "s3cret";

// A token with any header and claims, signed with HMAC of `digest` (nullptr: no signature).
std::string craft(std::string_view header, std::string_view claims, std::string_view secret,
                  const EVP_MD* digest = EVP_sha256()) {
  std::string token = text::base64UrlEncode(header) + "." + text::base64UrlEncode(claims);
  // The closing dot stays, so the token still has three parts, the last one empty.
  if (!digest) return token + ".";
  // Room for the longest digest; `length` then says how much was written, 32 bytes for SHA-256 and
  // 64 for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(digest, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), out, &length);
  return token + "." + text::base64UrlEncode(std::string(reinterpret_cast<char*>(out), length));
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// A token of already encoded header and claims, with the HS256 signature of exactly that text.
std::string signEncoded(std::string_view header, std::string_view claims,
                        std::string_view secret = kSecret) {
  // The signature covers the encoded text, not the bytes it stands for, so two spellings of the
  // same claims need two signatures.
  std::string token = std::string(header) + "." + std::string(claims);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), out, &length);
  return token + "." + text::base64UrlEncode(std::string(reinterpret_cast<char*>(out), length));
}

// A character's position is its six-bit value: 'A' is 0, '-' is 62, '_' is 63.
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `encoded` with its last character's value changed by `flip` (an exclusive or).
std::string flipLast(std::string encoded, std::size_t flip) {
  // Needs a non-empty text that ends in a character of the alphabet, and a flip below 64 to stay
  // inside it. With flip 1, 'c' (28) becomes 'd' (29).
  encoded.back() = kUrlAlphabet[kUrlAlphabet.find(encoded.back()) ^ flip];
  return encoded;
}

TEST(JwtTest, VerifiesAStandardToken) {
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0"
      "IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  const auto claims = verifyHS256(token, "your-256-bit-secret", kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "1234567890");
  EXPECT_EQ((*claims)["name"], "John Doe");
  // The type is checked apart from the value because nlohmann compares the integer 1 and the
  // double 1.0 as equal.
  EXPECT_TRUE((*claims)["iat"].is_number_float());
  EXPECT_EQ((*claims)["iat"].get<double>(), 1516239022.0);
  EXPECT_FALSE(verifyHS256(token, "another-secret", kNow));
}

TEST(JwtTest, SignedTokensVerifyAndCarryTheirClaims) {
  // The double braces around "n" make an object; single ones would make the array ["n",1].
  const nlohmann::json claims = {
      {"userId", "u1"}, {"keyId", "k1"}, {"exp", kNow + 60}, {"nested", {{"n", 1}}}};
  const auto token = signHS256(claims, kSecret);
  ASSERT_TRUE(token);
  // verifyHS256 compares the encoded header as text and skips decoding when it matches, so this
  // equality keeps tokens signed here on the short way.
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
  // "userId" stands before "exp" here, while signHS256 would write them in name order. A detour
  // through a JSON object would therefore show in the comparison below.
  const auto exact = signHS256Encoded(encoded, kSecret);
  ASSERT_TRUE(exact);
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
  // "exp" holds while now <= its whole seconds, "nbf" and "iat" once now >= theirs. So
  // 1700000000.9 is cut to 1700000000 and still holds, and 1699999999.9 is cut to 1699999999 and
  // fails. The comparison is made in doubles, which is why 1e300 needs no special care. A time
  // claim of another type fails, null included, whereas a missing one is not looked at.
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
  // Shows that the base token is accepted, so the variants made from it below fail by their change
  // alone.
  ASSERT_TRUE(verifyHS256(good, kSecret, kNow));
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  // The HS512 and HS384 tokens are correctly signed by their own algorithm, and those with
  // "hs256", 1 or no "alg" carry a correct HS256 signature, so the header is what refuses them.
  // The list and the text as claims pass the signature check and fail for not being objects.
  // Cutting `good` before its last dot leaves two parts; cutting after it leaves three, with a
  // signature of no bytes.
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
  // Some of these texts stay with the quick reader and others leave it midway. "big" has 18
  // digits, the most it takes; "bigger" has 20, so the whole text goes to the general parser.
  // "huge" no longer fits 64 bits, and the parser reads it as a double.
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
      // Does to the top level what verifyHS256 does; numbers inside "nested" and "list" keep their
      // type.
      if (value.is_number()) value = value.get<double>();
    }
    const auto claims = verifyHS256(craft(kHs256, text, kSecret), kSecret, kNow);
    ASSERT_TRUE(claims);
    EXPECT_EQ(*claims, expected);
    // Equality takes 1 and 1.0 as the same, but dump writes them differently, so this line also
    // compares the number types.
    EXPECT_EQ(claims->dump(), expected.dump());
  }
  // Text the JSON parser refuses is refused as well, however close to the usual shape.
  for (const char* text : {R"({"a":"x",})", R"({"a":01})", R"({"a":"x"}x)", "{\"a\":\"\x01\"}",
                           "{\"a\":\"\xFF\"}", R"({"a":})", R"({"a" "x"})"}) {
    // A nullopt from the quick reader is no refusal yet, since the text then goes to the general
    // parser. In {"a":01} the leading zero stops the quick reader, and after the comma in
    // {"a":"x",} it misses a quote; the parser has to refuse both again.
    SCOPED_TRACE(text);
    EXPECT_FALSE(verifyHS256(craft(kHs256, text, kSecret), kSecret, kNow));
  }
}

// Keys shorter than, as long as and longer than a SHA-256 block, used in turn.
TEST(JwtTest, SecretsOfEveryLength) {
  std::vector<std::string> secrets;
  // The block is 64 bytes: 64 is the last length used as it is, 65 the first that is hashed down
  // to 32 bytes. A zero byte added to 63 still fits the block, but added to 64 it makes a 65-byte
  // key, which is hashed into a different one.
  for (const std::size_t length : {0, 1, 31, 32, 63, 64, 65, 100, 200}) {
    std::string secret;
    // Gives 11, 48, 85 and so on. As 37 is odd, values repeat only after 256 steps, so no byte
    // occurs twice within a secret.
    for (std::size_t i = 0; i < length; ++i) secret += static_cast<char>((i * 37 + 11) % 256);
    secrets.push_back(secret);
  }
  // Signing keeps the digest states of the last key per thread. The second round goes from the
  // longest secret back to the empty one and meets each key again after others have replaced it.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& secret : secrets) {
      SCOPED_TRACE(testing::Message() << "length " << secret.size() << ", round " << round);
      const std::string token = craft(kHs256, R"({"n":1})", secret);
      EXPECT_TRUE(verifyHS256(token, secret, kNow));
      // An empty secret has no last byte to change, and a single zero byte would be the same key
      // once filled to the block. The next line turns that zero into 1, which makes it a different
      // key.
      std::string other = secret.empty() ? std::string(1, '\0') : secret;
      other.back() = static_cast<char>(other.back() ^ 1);
      EXPECT_FALSE(verifyHS256(token, other, kNow));
      // HMAC fills a key shorter than the block with zero bytes: one more of them is the same key.
      EXPECT_EQ(verifyHS256(token, secret + '\0', kNow).has_value(), secret.size() < 64);
      // A token signed here verifies with OpenSSL's own HMAC, and the other way round.
      const auto signedHere = signHS256Encoded(R"({"n":1})", secret);
      ASSERT_TRUE(signedHere);
      // HMAC has no random part, so the whole tokens can be compared.
      EXPECT_EQ(*signedHere, token);
    }
  }
}

// The signature part is read as base64url: line breaks skipped, the last character's two unused
// bits not looked at; anything else that is not the 32 bytes of the signature fails.
TEST(JwtTest, HowTheSignaturePartIsRead) {
  const std::string good = craft(kHs256, R"({"exp":1800000000})", kSecret);
  // Keeps the second dot, so a signature can be appended as it stands.
  const std::string body = good.substr(0, good.rfind('.') + 1);
  const std::string signature = good.substr(good.rfind('.') + 1);
  // 32 bytes are 256 bits: 42 characters hold 252 of them, and the 43rd holds the last four and
  // two unused bits.
  ASSERT_EQ(signature.size(), 43u);
  std::string firstChanged = signature;
  // All six bits of the first character belong to the signature, so any change to it counts.
  firstChanged[0] = firstChanged[0] == 'A' ? 'B' : 'A';
  std::string standardAlphabet = signature;
  for (char& c : standardAlphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Has the right size, so it gets past the length check and fails in the comparison.
  const std::string zeros = text::base64UrlEncode(std::string(32, '\0'));

  struct Case {
    const char* name;
    std::string signature;
    bool accepted;
  };
  // Flips 1 to 3 touch only the two unused bits; 4 is the lowest used bit and 32 the highest. One
  // character more makes 44, which stand for 33 bytes, and 42 hold only 31 whole ones. The space
  // replaces a character instead of being added, so the length stays 43 and the character itself
  // is what fails.
  const Case cases[] = {
      {"as signed", signature, true},
      {"unused bit 1", flipLast(signature, 1), true},
      {"unused bit 2", flipLast(signature, 2), true},
      {"unused bits 1 and 2", flipLast(signature, 3), true},
      {"last used bit", flipLast(signature, 4), false},
      {"highest bit of the last", flipLast(signature, 32), false},
      {"first character", firstChanged, false},
      {"line break inside", signature.substr(0, 20) + "\n" + signature.substr(20), true},
      {"CR LF at the end", signature + "\r\n", true},
      {"line break at the start", "\n" + signature, true},
      {"padding", signature + "=", false},
      {"two padding", signature + "==", false},
      {"one character short", signature.substr(0, 42), false},
      {"one character more", signature + "A", false},
      {"two characters more", signature + "AA", false},
      {"three characters more", signature + "AAA", false},
      {"a space inside", signature.substr(0, 20) + " " + signature.substr(21), false},
      {"a tab at the end", signature + "\t", false},
      {"empty", "", false},
      {"zeros", zeros, false},
      {"doubled", signature + signature, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyHS256(body + c.signature, kSecret, kNow).has_value(), c.accepted);
  }
  // The standard alphabet's "+" and "/" are no part of base64url.
  if (standardAlphabet != signature) {
    // A signature without '-' or '_' is the same text in both alphabets and would verify, hence
    // the condition.
    EXPECT_FALSE(verifyHS256(body + standardAlphabet, kSecret, kNow));
  }
}

// Header and claims parts, signed as they stand: read as base64url and then as JSON objects.
TEST(JwtTest, HowTheHeaderAndClaimsPartsAreRead) {
  const std::string header = text::base64UrlEncode(kHs256);
  const std::string claimsText = R"({"userId":"u~~~?","exp":1800000000})";
  const std::string claims = text::base64UrlEncode(claimsText);
  std::string standardClaims = claims;
  for (char& c : standardClaims) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The claims must hold a '-' or '_' once encoded, or the case with the standard alphabet would
  // repeat the good one. The "~~~" sees to it: it starts at byte 12, a multiple of three, and
  // encodes to "fn5-".
  ASSERT_NE(standardClaims, claims);
  // The number of unused bits in the last character: two left-over characters carry 12 bits for
  // one byte, three carry 18 for two. The 35 bytes of claimsText make 47 characters, so 2 bits are
  // unused and the flip below is 3. A multiple of four would leave none to set, which the next
  // line rules out.
  const std::size_t claimsBits = claims.size() % 4 == 2 ? 4 : claims.size() % 4 == 3 ? 2 : 0;
  ASSERT_NE(claimsBits, 0u);

  struct Case {
    const char* name;
    std::string header;
    std::string claims;
    bool accepted;
  };
  const Case cases[] = {
      {"as written", header, claims, true},
      {"claims: a line break inside", header, claims.substr(0, 9) + "\n" + claims.substr(9), true},
      {"claims: unused bits set", header, flipLast(claims, (1u << claimsBits) - 1), true},
      {"claims: padded", header, claims + std::string(4 - claims.size() % 4, '='), false},
      {"claims: one character more", header, claims + std::string(5 - claims.size() % 4, 'A'),
       false},
      {"claims: standard alphabet", header, standardClaims, false},
      {"claims: a space", header, " " + claims, false},
      {"claims: empty", header, "", false},
      {"claims: empty object", header, text::base64UrlEncode("{}"), true},
      {"claims: white space", header, text::base64UrlEncode(" { \"n\" : 1 } "), true},
      {"claims: a list", header, text::base64UrlEncode("[1]"), false},
      {"claims: two objects", header, text::base64UrlEncode("{}{}"), false},
      {"claims: not JSON", header, text::base64UrlEncode("{n:1}"), false},
      {"header: members the other way", text::base64UrlEncode(R"({"typ":"JWT","alg":"HS256"})"),
       claims, true},
      {"header: alg alone", text::base64UrlEncode(R"({"alg":"HS256"})"), claims, true},
      {"header: spaced", text::base64UrlEncode(R"( { "alg" : "HS256" } )"), claims, true},
      {"header: nested member", text::base64UrlEncode(R"({"alg":"HS256","kid":{"x":[1]}})"), claims,
       true},
      {"header: the later alg counts", text::base64UrlEncode(R"({"alg":"none","alg":"HS256"})"),
       claims, true},
      {"header: the later alg refuses", text::base64UrlEncode(R"({"alg":"HS256","alg":"none"})"),
       claims, false},
      {"header: a line break inside", header.substr(0, 10) + "\n" + header.substr(10), claims,
       true},
      {"header: padded", header + "====", claims, false},
      {"header: standard, then padding", header + "=", claims, false},
      {"header: empty", "", claims, false},
      {"header: trailing comma", text::base64UrlEncode(R"({"alg":"HS256",})"), claims, false},
      {"header: typ only", text::base64UrlEncode(R"({"typ":"JWT"})"), claims, false},
      {"header: alg escaped", text::base64UrlEncode(R"({"alg":"HS\u0032\u00356"})"), claims, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyHS256(signEncoded(c.header, c.claims), kSecret, kNow).has_value(), c.accepted);
  }
}

// Keys and strings of every length up to a few words, with a character that no plain string
// holds at every place: the quick reader leaves those to the JSON parser, and the claims are what
// that parser reads (or refused with it).
TEST(JwtTest, StringsWithACharacterOutsidePlainText) {
  const std::string odd[] = {"\x01", "\x1F", "\x7F", "\x80", "\xC3\xA9", "\\n", "\\\"", "\""};
  // unplainMask looks at eight characters at once; 20 makes two such words and a rest of four.
  for (std::size_t length = 0; length <= 20; ++length) {
    const std::string plain = std::string(length, 'a');
    for (const bool inKey : {false, true}) {
      // Puts `s` in as key or as value, with another member behind it, so reading has to go on
      // correctly after the string: "aa" gives {"aa":1,"z":"y"} or {"k":"aa","z":2}.
      const auto object = [inKey](const std::string& s) {
        return inKey ? R"({")" + s + R"(":1,"z":"y"})" : R"({"k":")" + s + R"(","z":2})";
      };
      {
        SCOPED_TRACE(object(plain));
        // Called directly, because the result of verifyHS256 does not tell which of the two
        // readers produced it.
        const auto quick = detail::plainFlatObject(object(plain));
        ASSERT_TRUE(quick);
        EXPECT_EQ(*quick, nlohmann::json::parse(object(plain)));
      }
      // Runs up to and including `length`, which puts the odd character right before the closing
      // quote.
      for (std::size_t at = 0; at <= length; ++at) {
        for (const std::string& c : odd) {
          const std::string text = object(plain.substr(0, at) + c + plain.substr(at));
          SCOPED_TRACE(testing::PrintToString(text));
          EXPECT_FALSE(detail::plainFlatObject(text));
          // The last argument turns exceptions off: a refused text gives a discarded value, which
          // the check below needs.
          auto expected = nlohmann::json::parse(text, nullptr, false);
          const auto claims = verifyHS256(craft(kHs256, text, kSecret), kSecret, kNow);
          // A text that parses here is an object without time claims, so being unparsable is the
          // only ground for refusing it.
          ASSERT_EQ(claims.has_value(), !expected.is_discarded());
          if (!claims) continue;
          for (auto& [name, value] : expected.items()) {
            if (value.is_number()) value = value.get<double>();
          }
          EXPECT_EQ(claims->dump(), expected.dump());
        }
      }
    }
  }
}

// A token whose signature fails is refused whatever its claims hold.
TEST(JwtTest, AForgedTokenIsRefusedBeforeItsClaimsAreRead) {
  // The first claims would pass if signed with kSecret, so there the signature is the only ground
  // for refusal.
  for (const char* claims : {R"({"exp":1800000000})", "{", "not json", R"(["x"])"}) {
    SCOPED_TRACE(claims);
    EXPECT_FALSE(verifyHS256(craft(kHs256, claims, "forger"), kSecret, kNow));
  }
}

}  // namespace
}  // namespace web
