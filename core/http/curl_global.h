#pragma once

namespace http {

// Runs curl_global_init once per process, before the first handle is made; any thread may call.
void ensureCurlGlobalInit();

}  // namespace http
