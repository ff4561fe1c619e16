#include "core/text/local_time.h"

#include <ctime>

#include <fmt/format.h>

namespace text {
namespace {

// `value` in decimal, zero-padded to at least `width` digits (fmt's "{:0N}" for a value >= 0).
// Written digit by digit: formatting the parts costs more than the rest of a log line.
void appendPadded(std::string& out, long value, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i) out += '0';
  while (count > 0) out += digits[--count];
}

}  // namespace

void appendLocalTime(std::string& out, std::chrono::system_clock::time_point time,
                     TimeLayout layout) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  if (::localtime_r(&whole, &local) == nullptr) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(whole));
    return;
  }

  const long year = static_cast<long>(local.tm_year) + 1900;
  if (year >= 0) {
    appendPadded(out, year, 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  }
  // The calendar fields below the year are never negative.
  const auto appendPart = [&out](char separator, long value) {
    out += separator;
    appendPadded(out, value, 2);
  };
  appendPart('-', local.tm_mon + 1);
  appendPart('-', local.tm_mday);
  appendPart(layout == TimeLayout::GoDefault ? ' ' : 'T', local.tm_hour);
  appendPart(':', local.tm_min);
  appendPart(':', local.tm_sec);
  if (nanos != 0 && layout != TimeLayout::Rfc3339) {
    const std::size_t point = out.size();
    out += '.';
    appendPadded(out, static_cast<long>(nanos), 9);
    while (out.size() > point + 1 && out.back() == '0') out.pop_back();
  }

  // In whole minutes, as the zone offsets of these forms are written.
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  if (layout == TimeLayout::GoDefault) {
    out += offset < 0 ? " -" : " +";
    appendPadded(out, magnitude / 60, 2);
    appendPadded(out, magnitude % 60, 2);
    out += ' ';
    if (local.tm_zone != nullptr) out += local.tm_zone;
  } else if (offset == 0) {
    out += 'Z';
  } else {
    out += offset < 0 ? '-' : '+';
    appendPadded(out, magnitude / 60, 2);
    out += ':';
    appendPadded(out, magnitude % 60, 2);
  }
}

std::string formatLocalTime(std::chrono::system_clock::time_point time, TimeLayout layout) {
  std::string out;
  out.reserve(40);
  appendLocalTime(out, time, layout);
  return out;
}

}  // namespace text
