#include "core/web/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/text/base64.h"
#include "core/text/byte_lanes.h"

namespace web {

namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::size_t kSignatureSize = 32;

using Mac = std::array<unsigned char, kSignatureSize>;

// HMAC-SHA256 (RFC 2104) from two digest states per thread, made for the key they were last set
// up for: the states after the key's inner and outer pad blocks. A token then costs copies of
// them and the digest of its own bytes; fetching the algorithm and setting up the key would cost
// more than that, and a keyed MAC context was dearer to reset or copy than these digest states.
class ThreadHmac {
 public:
  ThreadHmac() : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()), work_(EVP_MD_CTX_new()) {}
  ~ThreadHmac() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
  }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;

  std::optional<Mac> sign(std::string_view key, std::string_view data) {
    if (!keyed_ || key != key_) {
      keyed_ = false;
      if (!setKey(key)) return std::nullopt;
      key_.assign(key);
      keyed_ = true;
    }
    Mac innerDigest;
    Mac mac;
    if (!digest(inner_, data, innerDigest) ||
        !digest(outer_, {reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size()},
                mac)) {
      keyed_ = false;
      return std::nullopt;
    }
    return mac;
  }

 private:
  static constexpr std::size_t kBlockSize = 64;

  static const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }

  // The states after the inner and outer pad blocks of `key` (hashed first when longer than a
  // block, filled with zero bytes to a block).
  bool setKey(std::string_view key) {
    const EVP_MD* md = sha256();
    if (md == nullptr || inner_ == nullptr || outer_ == nullptr || work_ == nullptr) return false;
    unsigned char block[kBlockSize] = {};
    if (key.size() > kBlockSize) {
      unsigned int length = 0;
      if (EVP_Digest(key.data(), key.size(), block, &length, md, nullptr) != 1) return false;
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    bool good = EVP_DigestInit_ex2(inner_, md, nullptr) == 1 &&
                EVP_DigestUpdate(inner_, pad, sizeof pad) == 1;
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5C;
    good = good && EVP_DigestInit_ex2(outer_, md, nullptr) == 1 &&
           EVP_DigestUpdate(outer_, pad, sizeof pad) == 1;
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    return good;
  }

  // The digest of `data` after the pad block held in `padded`.
  bool digest(const EVP_MD_CTX* padded, std::string_view data, Mac& out) {
    unsigned int length = 0;
    return EVP_MD_CTX_copy_ex(work_, padded) == 1 &&
           EVP_DigestUpdate(work_, data.data(), data.size()) == 1 &&
           EVP_DigestFinal_ex(work_, out.data(), &length) == 1 && length == out.size();
  }

  EVP_MD_CTX* inner_;
  EVP_MD_CTX* outer_;
  EVP_MD_CTX* work_;
  std::string key_;
  bool keyed_ = false;
};

std::optional<Mac> hmacSha256(std::string_view key, std::string_view data) {
  thread_local ThreadHmac hmac;
  return hmac.sign(key, data);
}

// The bytes of `word` (eight characters) that are no plain string character: printable ASCII
// other than '"' and '\\' (only the first is exact).
std::uint64_t unplainMask(std::uint64_t word) {
  return text::lanes::atLeast(word, 0x7F) | text::lanes::below(word, 0x20) |
         text::lanes::equalTo(word, '"') | text::lanes::equalTo(word, '\\');
}

bool isUnplain(unsigned char c) {
  return c < 0x20 || c >= 0x7F || c == '"' || c == '\\';
}

// The plain string literal at `at` (its body, `at` moved past the closing quote); nullopt for
// anything else.
std::optional<std::string_view> plainString(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t start = at + 1;
  const std::size_t end = text::lanes::firstStop(text, start, unplainMask, isUnplain);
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

std::optional<nlohmann::json> objectOf(std::string_view bytes) {
  // nlohmann's parser would make the whole token check about 65% dearer.
  if (auto plain = detail::plainFlatObject(bytes)) return plain;
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> decodeObject(std::string_view part) {
  // The bytes of a part of usual length are decoded on the stack: they are read only once.
  constexpr std::size_t kShortPart = 1024;
  if (part.size() <= kShortPart) {
    std::array<char, kShortPart> buffer;
    const auto length = text::base64UrlDecodeInto(part, buffer);
    if (!length) return std::nullopt;
    return objectOf({buffer.data(), *length});
  }
  const auto bytes = text::base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  return objectOf(*bytes);
}

const std::string& encodedStandardHeader() {
  static const std::string encoded = text::base64UrlEncode(kHeader);
  return encoded;
}

// Whether the member `name` holds at `now`: "exp", "nbf" and "iat" are numbers compared in whole
// seconds (the fraction cut toward zero); any other member holds.
bool timeClaimHolds(std::string_view name, const nlohmann::json& value, double now) {
  if (name != "exp" && name != "nbf" && name != "iat") return true;
  if (!value.is_number()) return false;
  const double seconds = std::trunc(value.get<double>());
  return name == "exp" ? now <= seconds : now >= seconds;
}

}  // namespace

std::optional<std::string> signHS256Encoded(std::string_view claimsJson, std::string_view secret) {
  std::string token = text::base64UrlEncode(kHeader) + "." + text::base64UrlEncode(claimsJson);
  const auto signature = hmacSha256(secret, token);
  if (!signature) return std::nullopt;
  return token + "." +
         text::base64UrlEncode(
             {reinterpret_cast<const char*>(signature->data()), signature->size()});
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
  std::array<char, kSignatureSize> signature;
  const auto signatureSize = text::base64UrlDecodeInto(token.substr(secondDot + 1), signature);
  if (signatureSize != kSignatureSize) return std::nullopt;
  const auto expected = hmacSha256(secret, token.substr(0, secondDot));
  if (!expected || CRYPTO_memcmp(signature.data(), expected->data(), expected->size()) != 0) {
    return std::nullopt;
  }
  auto claims = decodeObject(token.substr(firstDot + 1, secondDot - firstDot - 1));
  if (!claims) return std::nullopt;

  // One walk over the members checks the time claims (an absent one passes) and turns the
  // numbers into doubles.
  const double now = static_cast<double>(nowUnixSeconds);
  for (auto& [name, value] : claims->get_ref<nlohmann::json::object_t&>()) {
    if (!timeClaimHolds(name, value, now)) return std::nullopt;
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
