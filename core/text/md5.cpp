#include "core/text/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/text/hex.h"

namespace text {

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // Only a broken OpenSSL installation (MD5 unavailable) gets here.
    throw std::runtime_error("MD5 digest is not available");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace text
