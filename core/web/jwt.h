#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace web {

// JSON Web Tokens in the compact form, signed with HMAC-SHA256 ("HS256"): base64url (unpadded)
// header {"alg":"HS256","typ":"JWT"}, claims and signature, joined by ".".

// Signs the claims object `claimsJson` (already encoded, written as it is) with the bytes of
// `secret`; nullopt when signing fails.
std::optional<std::string> signHS256Encoded(std::string_view claimsJson, std::string_view secret);
// The same for a claims object held as JSON (members in name order).
std::optional<std::string> signHS256(const nlohmann::json& claims, std::string_view secret);

// Verifies `token` and returns its claims object, or nullopt when it fails: a token that is not
// three base64url parts of JSON objects, a header whose "alg" is not "HS256" ("none" included), a
// signature that does not verify with `secret`, an "exp" that is not a number or before
// `nowUnixSeconds` (a token is good up to and including the second of "exp"; a token without "exp"
// is good), an "nbf" or "iat" that is not a number or after `nowUnixSeconds`. Top-level numbers of
// the claims come back as double-precision values.
std::optional<nlohmann::json> verifyHS256(std::string_view token, std::string_view secret,
                                          std::int64_t nowUnixSeconds);

// Whole seconds since the Unix epoch.
std::int64_t unixSecondsNow();

namespace detail {

// The quick reading of a token's JSON object, for the object this service writes into its tokens:
// no white space, keys and strings of plain printable ASCII, non-negative integers of at most 18
// digits. nullopt for any other text, which nlohmann's parser then reads (or refuses); what it
// reads equals what that parser reads from the same text (a fuzz target holds it to that).
std::optional<nlohmann::json> plainFlatObject(std::string_view text);

}  // namespace detail

}  // namespace web
