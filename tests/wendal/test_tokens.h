#pragma once

// Session tokens made and read by the tests themselves: base64url and HMAC straight on OpenSSL,
// independent of the service's own token code, so that a fault there cannot hide itself.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wendal_test {

// The signing key the test configurations use: 32 bytes or more, as a real installation's.
inline constexpr std::string_view kTestSecret = "test-secret-4b1f0e9d-7a3c5e81d2f6b904";

inline constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";

inline std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Base64url without padding.
inline std::string base64Url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The bytes of unpadded base64url text; nullopt when it is not such text.
inline std::optional<std::string> base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(standard.data()),
                                     static_cast<int>(standard.size()));
  if (length < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

inline std::string hmac(const EVP_MD* digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const unsigned char none = 0;
  HMAC(digest, key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// A compact token of exactly these header and claims texts, signed with `digest` (HMAC-SHA256
// unless another is given, such as EVP_sha512() for a token the service must refuse).
inline std::string makeJwt(std::string_view headerJson, std::string_view claimsJson,
                           std::string_view secret, const EVP_MD* digest = EVP_sha256()) {
  const std::string signingInput = base64Url(headerJson) + "." + base64Url(claimsJson);
  return signingInput + "." + base64Url(hmac(digest, secret, signingInput));
}

inline std::string makeJwt(const nlohmann::json& claims, std::string_view secret = kTestSecret) {
  return makeJwt(kHs256Header, claims.dump(), secret);
}

// The five claims of a session token as the login issues them.
inline nlohmann::json sessionClaims(std::string_view keyId, std::int64_t exp,
                                    std::string_view userId = "user-1",
                                    std::string_view sessionCookie = "JSESSIONID=cookie-1",
                                    std::string_view orvanToken = "orvan-token-1") {
  return nlohmann::json{{"userId", userId},
                        {"sessionCookie", sessionCookie},
                        {"orvanToken", orvanToken},
                        {"keyId", keyId},
                        {"exp", exp}};
}

// A session token for `keyId` that expires at `exp` (an hour from now by default).
inline std::string sessionToken(std::string_view keyId, std::optional<std::int64_t> exp = {},
                                std::string_view secret = kTestSecret) {
  return makeJwt(sessionClaims(keyId, exp.value_or(nowSeconds() + 3600)), secret);
}

// The header line that carries `token`.
inline std::string bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

// A token taken apart: its header and claims, and whether its signature is the HMAC-SHA256 of
// `secret`.
struct DecodedJwt {
  nlohmann::json header;
  nlohmann::json claims;
  std::string claimsText;
  bool signatureValid = false;
};

inline std::optional<DecodedJwt> decodeJwt(std::string_view token,
                                           std::string_view secret = kTestSecret) {
  const auto first = token.find('.');
  const auto second = token.find('.', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto header = base64UrlDecode(token.substr(0, first));
  const auto claims = base64UrlDecode(token.substr(first + 1, second - first - 1));
  const auto signature = base64UrlDecode(token.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  DecodedJwt decoded;
  decoded.header = nlohmann::json::parse(*header, nullptr, false);
  decoded.claims = nlohmann::json::parse(*claims, nullptr, false);
  decoded.claimsText = *claims;
  decoded.signatureValid = *signature == hmac(EVP_sha256(), secret, token.substr(0, second));
  return decoded;
}

}  // namespace wendal_test
