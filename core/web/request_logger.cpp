#include "core/web/request_logger.h"

#include <charconv>

#include "core/json/json_string.h"
#include "core/text/duration.h"
#include "core/text/local_time.h"

namespace web {

namespace {

// A line buffer that grew beyond this for a long line gives its memory back.
constexpr std::size_t kKeptLineCapacity = 16 * 1024;

// `member` is the text up to the value, such as `,"id":`.
void appendMember(std::string& line, std::string_view member, std::string_view text) {
  line += member;
  ::json::appendJsonString(line, text);
}

template <class Integer>
void appendNumber(std::string& line, std::string_view member, Integer number) {
  line += member;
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

void appendAccessLogLine(std::string& line, const Context& context, const Result& result,
                         std::chrono::nanoseconds latency,
                         std::chrono::system_clock::time_point now) {
  const auto& request = context.request();
  std::string_view id = request.headers.get("X-Request-ID");
  if (id.empty()) id = context.response().headers.get("X-Request-ID");

  // Room for the usual line at once; growing it from nothing copies it several times.
  line.reserve(line.size() + 320 + id.size() + request.target.size());
  // The time and the latency are texts of our own that JSON takes as they are.
  line += "{\"time\":\"";
  text::appendLocalTime(line, now, text::TimeLayout::Rfc3339Nano);
  line += '"';
  appendMember(line, ",\"id\":", id);
  appendMember(line, ",\"remote_ip\":", context.realIp());
  appendMember(line, ",\"host\":", request.headers.get("Host"));
  appendMember(line, ",\"method\":", request.method);
  appendMember(line, ",\"uri\":", request.target);
  appendMember(line, ",\"user_agent\":", request.headers.get("User-Agent"));

  const int status = context.response().status;
  if (context.output().colour) {
    line += ",\"status\":";
    line += statusColour(status);
    appendNumber(line, "", status);
    line += "\x1b[0m";
  } else {
    appendNumber(line, ",\"status\":", status);
  }
  if (result) {
    appendMember(line, ",\"error\":", result->text());
  } else {
    line += ",\"error\":\"\"";
  }
  appendNumber(line, ",\"latency\":", latency.count());
  line += ",\"latency_human\":\"";
  text::appendDuration(line, latency);
  line += '"';
  appendNumber(line, ",\"bytes_in\":", request.contentLength.value_or(0));
  appendNumber(line, ",\"bytes_out\":", context.bytesOut());
  line += "}\n";
}

}  // namespace

std::string accessLogLine(const Context& context, const Result& result,
                          std::chrono::nanoseconds latency,
                          std::chrono::system_clock::time_point now) {
  std::string line;
  appendAccessLogLine(line, context, result, latency, now);
  return line;
}

Middleware requestLogger() {
  return [](Context& context, const HandlerFunc& next) -> Result {
    const auto start = std::chrono::steady_clock::now();
    Result result = next(context);
    if (result) context.answerError(*result);
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // Each thread writes its lines in one buffer of its own, which keeps its memory for the next.
    thread_local std::string line;
    line.clear();
    appendAccessLogLine(line, context, result, latency, std::chrono::system_clock::now());
    context.output().write(line);
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
    return result;
  };
}

}  // namespace web
