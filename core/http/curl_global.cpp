#include "core/http/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace http {

void ensureCurlGlobalInit() {
  static std::once_flag once;
  // Never paired with curl_global_cleanup: handles may live in static objects until exit.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace http
