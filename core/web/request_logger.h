#pragma once

#include <chrono>
#include <string>

#include "core/web/context.h"
#include "core/web/server.h"

namespace web {

// Writes one access-log line per request to the server's output, after the handler's error has
// been turned into its answer (so the line shows the status sent). Add it first so that it runs
// outermost.
Middleware requestLogger();

// The access-log line of a finished request, line break included: a JSON object with time, id,
// remote_ip, host, method, uri, user_agent, status, error, latency, latency_human, bytes_in and
// bytes_out, in this order.
std::string accessLogLine(const Context& context, const Result& result,
                          std::chrono::nanoseconds latency,
                          std::chrono::system_clock::time_point now);

}  // namespace web
