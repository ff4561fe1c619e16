#include "core/web/request_logger.h"

#include <charconv>

#include "core/json/json_string.h"
#include "core/text/duration.h"
#include "core/text/local_time.h"

namespace web {

namespace {

void appendMember(std::string& line, std::string_view name, std::string_view text) {
  line += ",\"";
  line += name;
  line += "\":";
  ::json::appendJsonString(line, text);
}

void appendNumberName(std::string& line, std::string_view name) {
  line += ",\"";
  line += name;
  line += "\":";
}

template <class Integer>
void appendNumber(std::string& line, std::string_view name, Integer number) {
  appendNumberName(line, name);
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  line.append(digits, written.ptr);
}

// Terminal colour of a status: red from 500, yellow from 400, cyan from 300, green below.
std::string_view statusColour(int status) {
  if (status >= 500) return "\x1b[31m";
  if (status >= 400) return "\x1b[33m";
  if (status >= 300) return "\x1b[36m";
  return "\x1b[32m";
}

}  // namespace

std::string accessLogLine(const Context& context, const Result& result,
                          std::chrono::nanoseconds latency,
                          std::chrono::system_clock::time_point now) {
  const auto& request = context.request();
  std::string_view id = request.headers.get("X-Request-ID");
  if (id.empty()) id = context.response().headers.get("X-Request-ID");

  std::string line;
  // One allocation for the usual line; growing it from nothing copies it several times.
  line.reserve(320 + id.size() + request.target.size());
  line += "{\"time\":";
  ::json::appendJsonString(line, text::formatLocalTime(now, text::TimeLayout::Rfc3339Nano));
  appendMember(line, "id", id);
  appendMember(line, "remote_ip", context.realIp());
  appendMember(line, "host", request.headers.get("Host"));
  appendMember(line, "method", request.method);
  appendMember(line, "uri", request.target);
  appendMember(line, "user_agent", request.headers.get("User-Agent"));

  const int status = context.response().status;
  if (context.output().colour) {
    appendNumberName(line, "status");
    line += statusColour(status);
    line += std::to_string(status);
    line += "\x1b[0m";
  } else {
    appendNumber(line, "status", status);
  }
  appendMember(line, "error", result ? result->text() : std::string());
  appendNumber(line, "latency", latency.count());
  appendMember(line, "latency_human", text::formatDuration(latency));
  appendNumber(line, "bytes_in", request.contentLength.value_or(0));
  appendNumber(line, "bytes_out", context.bytesOut());
  line += "}\n";
  return line;
}

Middleware requestLogger() {
  return [](Context& context, const HandlerFunc& next) -> Result {
    const auto start = std::chrono::steady_clock::now();
    Result result = next(context);
    if (result) context.answerError(*result);
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    context.output().write(
        accessLogLine(context, result, latency, std::chrono::system_clock::now()));
    return result;
  };
}

}  // namespace web
