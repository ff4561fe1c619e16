#include "core/text/local_time.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace text {
namespace {

// `value` in decimal, zero-padded to at least `width` digits (fmt's "{:0N}" for a value >= 0).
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

// What comes before the fraction: the date and the time of day to the second.
void appendDateTime(std::string& out, const std::tm& local, TimeLayout layout) {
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
}

// What comes after the fraction: the zone.
void appendZone(std::string& out, const std::tm& local, TimeLayout layout) {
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

// The C library's view of the local zone, as tzset() leaves it: a change of TZ shows here.
// (Other threads may rewrite these with the same values while converting times.)
struct ZoneStamp {
  const char* names[2] = {nullptr, nullptr};
  long offset = 0;
  int daylight = 0;

  bool operator==(const ZoneStamp&) const = default;
};

ZoneStamp currentZone() {
  constexpr auto relaxed = std::memory_order_relaxed;
  return ZoneStamp{
      {std::atomic_ref(::tzname[0]).load(relaxed), std::atomic_ref(::tzname[1]).load(relaxed)},
      std::atomic_ref(::timezone).load(relaxed),
      std::atomic_ref(::daylight).load(relaxed)};
}

// The text of the last second written in one layout on this thread: most lines come many to a
// second, and converting and writing the second costs far more than the fraction. A zone whose
// change keeps its names and standard offset is noticed from the next second on.
struct SecondText {
  static constexpr std::size_t kRoom = 48;

  bool filled = false;
  std::time_t second = 0;
  ZoneStamp zone;
  std::uint8_t dateTimeSize = 0;
  std::uint8_t zoneSize = 0;
  char dateTime[kRoom] = {};
  char zoneText[kRoom] = {};
};

constexpr int kLayouts = 3;
thread_local constinit SecondText lastSecond[kLayouts] = {};

// Appends ".fraction" without trailing zeros, none when `nanos` is zero.
void appendFraction(std::string& out, long nanos) {
  if (nanos == 0) return;
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[10];
  digits[0] = '.';
  digits[1] = static_cast<char>('0' + nanos / 100'000'000);
  long rest = nanos % 100'000'000;
  for (int i = 8; i >= 2; i -= 2) {
    std::memcpy(digits + i, kPairs + 2 * (rest % 100), 2);
    rest /= 100;
  }
  std::size_t size = sizeof digits;
  while (digits[size - 1] == '0') --size;
  out.append(digits, size);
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
  const long fraction = layout == TimeLayout::Rfc3339 ? 0 : static_cast<long>(nanos);

  SecondText& last = lastSecond[static_cast<int>(layout) % kLayouts];
  if (last.filled && last.second == whole && last.zone == currentZone()) {
    out.append(last.dateTime, last.dateTimeSize);
    appendFraction(out, fraction);
    out.append(last.zoneText, last.zoneSize);
    return;
  }

  std::tm local{};
  if (::localtime_r(&whole, &local) == nullptr) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(whole));
    return;
  }
  const std::size_t start = out.size();
  appendDateTime(out, local, layout);
  const std::size_t dateTimeEnd = out.size();
  appendFraction(out, fraction);
  const std::size_t zoneStart = out.size();
  appendZone(out, local, layout);

  const std::string_view dateTime(out.data() + start, dateTimeEnd - start);
  const std::string_view zone(out.data() + zoneStart, out.size() - zoneStart);
  if (dateTime.size() <= SecondText::kRoom && zone.size() <= SecondText::kRoom) {
    last.filled = true;
    last.second = whole;
    // Read after the conversion, which sets the zone up the first time.
    last.zone = currentZone();
    std::memcpy(last.dateTime, dateTime.data(), dateTime.size());
    last.dateTimeSize = static_cast<std::uint8_t>(dateTime.size());
    std::memcpy(last.zoneText, zone.data(), zone.size());
    last.zoneSize = static_cast<std::uint8_t>(zone.size());
  } else {
    last.filled = false;
  }
}

std::string formatLocalTime(std::chrono::system_clock::time_point time, TimeLayout layout) {
  std::string out;
  out.reserve(40);
  appendLocalTime(out, time, layout);
  return out;
}

}  // namespace text
