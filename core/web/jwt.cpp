#include "core/web/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <cmath>

#include "core/text/base64.h"

namespace web {

namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::size_t kSignatureSize = 32;

// HMAC-SHA256 through one context per thread, kept with the key it was last set up for:
// fetching the algorithm and setting the key for every token costs more than the MAC of a token.
class ThreadHmac {
 public:
  ThreadHmac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) context_ = EVP_MAC_CTX_new(mac);
  }
  ~ThreadHmac() { EVP_MAC_CTX_free(context_); }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;

  std::optional<std::string> sign(std::string_view key, std::string_view data) {
    if (context_ == nullptr) return std::nullopt;
    if (!keyed_ || key != key_) {
      keyed_ = false;
      char digestName[] = "SHA256";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
          OSSL_PARAM_construct_end()};
      static const unsigned char kNoKey = 0;
      const auto* keyBytes =
          key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
      if (EVP_MAC_init(context_, keyBytes, key.size(), params) != 1) return std::nullopt;
      key_.assign(key);
      keyed_ = true;
    } else if (EVP_MAC_init(context_, nullptr, 0, nullptr) != 1) {  // same key, fresh state
      keyed_ = false;
      return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1 ||
        EVP_MAC_final(context_, digest, &length, sizeof digest) != 1 || length != kSignatureSize) {
      keyed_ = false;
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
  }

 private:
  EVP_MAC_CTX* context_ = nullptr;
  std::string key_;
  bool keyed_ = false;
};

std::optional<std::string> hmacSha256(std::string_view key, std::string_view data) {
  thread_local ThreadHmac hmac;
  return hmac.sign(key, data);
}

// A character a string may hold as it is: printable ASCII other than the quote and the escape.
bool isPlainStringChar(char c) {
  return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
}

// The plain string literal at `at` (its body, `at` moved past the closing quote); nullopt for
// anything else.
std::optional<std::string_view> plainString(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t start = at + 1;
  std::size_t end = start;
  while (end < text.size() && isPlainStringChar(text[end])) ++end;
  if (end >= text.size() || text[end] != '"') return std::nullopt;
  at = end + 1;
  return text.substr(start, end - start);
}

}  // namespace

std::optional<nlohmann::json> detail::plainFlatObject(std::string_view text) {
  if (text.size() < 2 || text.front() != '{') return std::nullopt;
  nlohmann::json object = nlohmann::json::object();
  std::size_t at = 1;
  if (text[at] == '}')
    return at + 1 == text.size() ? std::optional(std::move(object)) : std::nullopt;
  for (;;) {
    const std::optional<std::string_view> key = plainString(text, at);
    if (!key || at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '"') {
      const std::optional<std::string_view> value = plainString(text, at);
      if (!value) return std::nullopt;
      object[std::string(*key)] = std::string(*value);
    } else {
      const std::size_t start = at;
      std::uint64_t number = 0;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
      }
      const std::size_t digits = at - start;
      if (digits == 0 || digits > 18 || (digits > 1 && text[start] == '0')) return std::nullopt;
      object[std::string(*key)] = number;
    }
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '}')
      return at + 1 == text.size() ? std::optional(std::move(object)) : std::nullopt;
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

namespace {

std::optional<nlohmann::json> decodeObject(std::string_view part) {
  const auto bytes = text::base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  // nlohmann's parser would make the whole token check about 65% dearer.
  if (auto plain = detail::plainFlatObject(*bytes)) return plain;
  auto value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

const std::string& encodedStandardHeader() {
  static const std::string encoded = text::base64UrlEncode(kHeader);
  return encoded;
}

// A time claim passes when absent, or a number that `holds` accepts (compared in whole seconds,
// the fraction cut toward zero).
template <class Test>
bool timeClaimHolds(const nlohmann::json& claims, const char* name, Test holds) {
  const auto found = claims.find(name);
  if (found == claims.end()) return true;
  if (!found->is_number()) return false;
  return holds(std::trunc(found->get<double>()));
}

}  // namespace

std::optional<std::string> signHS256Encoded(std::string_view claimsJson, std::string_view secret) {
  std::string token = text::base64UrlEncode(kHeader) + "." + text::base64UrlEncode(claimsJson);
  const auto signature = hmacSha256(secret, token);
  if (!signature) return std::nullopt;
  return token + "." + text::base64UrlEncode(*signature);
}

std::optional<std::string> signHS256(const nlohmann::json& claims, std::string_view secret) {
  if (!claims.is_object()) return std::nullopt;
  return signHS256Encoded(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                          secret);
}

std::optional<nlohmann::json> verifyHS256(std::string_view token, std::string_view secret,
                                          std::int64_t nowUnixSeconds) {
  const auto firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return std::nullopt;
  const auto secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) return std::nullopt;
  if (token.find('.', secondDot + 1) != std::string_view::npos) return std::nullopt;

  // The header this service writes needs no decoding to know that it names HS256.
  if (const std::string_view encodedHeader = token.substr(0, firstDot);
      encodedHeader != encodedStandardHeader()) {
    const auto header = decodeObject(encodedHeader);
    if (!header) return std::nullopt;
    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() ||
        alg->get_ref<const std::string&>() != "HS256") {
      return std::nullopt;
    }
  }
  // The signature first: a forged token costs no reading of its claims.
  const auto signature = text::base64UrlDecode(token.substr(secondDot + 1));
  if (!signature || signature->size() != kSignatureSize) return std::nullopt;
  const auto expected = hmacSha256(secret, token.substr(0, secondDot));
  if (!expected || CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return std::nullopt;
  }
  auto claims = decodeObject(token.substr(firstDot + 1, secondDot - firstDot - 1));
  if (!claims) return std::nullopt;

  const double now = static_cast<double>(nowUnixSeconds);
  if (!timeClaimHolds(*claims, "exp", [now](double exp) { return now <= exp; }) ||
      !timeClaimHolds(*claims, "nbf", [now](double nbf) { return now >= nbf; }) ||
      !timeClaimHolds(*claims, "iat", [now](double iat) { return now >= iat; })) {
    return std::nullopt;
  }

  for (auto& [name, value] : claims->items()) {
    if (value.is_number()) value = value.get<double>();
  }
  return claims;
}

std::int64_t unixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace web
