/*
 * Builds log records field by field and writes each as one JSON or console line. A Record picks up
 * the current settings when it is constructed, str and num append to its line, and msg completes
 * the text, passes it to detail::writeLine and then ends the process for Fatal or throws for
 * Panic. JSON text grows in its final order, while console fields are noted by position and sorted
 * only at the end. Threads share the settings through an atomic pointer that configure replaces.
 */
#include "core/log/log.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>

#include "core/json/json_string.h"
#include "core/log/console_text.h"
#include "core/log/log_output.h"
#include "core/text/absent.h"
#include "core/text/local_time.h"

namespace logging {

namespace detail {

// Before set-up every level is written.
std::atomic<int> minimumLevel{static_cast<int>(Level::Debug)};

struct Settings {
  bool unixSeconds;      // time as whole Unix seconds, else as RFC 3339 text
  bool console;          // coloured console lines, else JSON
  std::string_view app;  // empty: no `app` member
};

}  // namespace detail

namespace {

using detail::Settings;

// Appends `seconds` as the console lines' local time; remembers the last second per thread, as
// records mostly come many to a second.
void appendConsoleTime(std::string& out, std::time_t seconds) {
  struct Cache {
    std::time_t seconds = -1;
    std::string text;
  };
  thread_local Cache cache;
  // The test for empty text covers a first call with -1, which would otherwise match the initial
  // value and append nothing.
  if (cache.seconds != seconds || cache.text.empty()) {
    cache.text = text::formatLocalTime(std::chrono::system_clock::from_time_t(seconds),
                                       text::TimeLayout::Rfc3339);
    cache.seconds = seconds;
  }
  out.append(cache.text);
}

// Until configure runs, records are JSON with the time as RFC 3339 text and no app member.
constexpr Settings kBeforeSetup{false, false, {}};
std::atomic<const Settings*> currentSettings{&kBeforeSetup};

// Settings once published stay alive for the life of the process: a record under construction on
// another thread may still point at an older one.
struct OwnedSettings {
  std::string app;
  // Its app is a view into the string above, so the pair must stay at one address; holding it by
  // unique_ptr keeps it there when the vector grows.
  Settings settings;
};
std::mutex setupMutex;
// A plain pointer that is never deleted, so no static destructor frees the settings at exit while
// other threads still log.
std::vector<std::unique_ptr<OwnedSettings>>* retainedSettings = nullptr;

// This table and the two below are indexed by the numeric value of Level, so their order has to
// follow that enum.
constexpr std::string_view kLevelWords[] = {"debug", "info", "warn", "error", "fatal", "panic"};
constexpr std::string_view kConsoleLevelWords[] = {"DEBUG", "INFO",  "WARN",
                                                   "ERROR", "FATAL", "PANIC"};
constexpr std::string_view kLevelColours[] = {"35", "32", "33", "31", "31", "31"};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFieldNameStart = " \x1b[36m";
constexpr std::string_view kFieldNameEnd = "\x1b[0m=";

std::size_t indexOf(Level level) {
  return static_cast<std::size_t>(level);
}

void appendInteger(std::string& out, std::int64_t value) {
  // The longest 64-bit value, the minimum, takes 20 characters with its sign, so to_chars cannot
  // run out of room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void appendColoured(std::string& out, std::string_view colour, std::string_view text) {
  out.append("\x1b[");
  out.append(colour);
  out.push_back('m');
  out.append(text);
  out.append(kReset);
}

}  // namespace

void configure(Level minimum, Form form, std::string_view app) {
  auto owned = std::make_unique<OwnedSettings>();
  owned->app = std::string(app);
  // The view is taken from the owned copy, not from the argument, whose text may be gone after
  // this call. Unix seconds affect JSON only; console lines show local time in either case.
  owned->settings = Settings{true, form == Form::Console, owned->app};
  std::lock_guard lock(setupMutex);
  if (retainedSettings == nullptr) {
    retainedSettings = new std::vector<std::unique_ptr<OwnedSettings>>();
  }
  // Release pairs with the acquire load in the Record constructor: a thread that sees the new
  // pointer also sees the filled-in settings.
  currentSettings.store(&owned->settings, std::memory_order_release);
  retainedSettings->push_back(std::move(owned));
  detail::minimumLevel.store(static_cast<int>(minimum), std::memory_order_relaxed);
}

void setSinkForTesting(std::function<void(std::string_view line)> sink) {
  detail::setSink(std::move(sink));
}

// Retained settings are not freed, so records that still point at them stay valid.
void resetForTesting() {
  currentSettings.store(&kBeforeSetup, std::memory_order_release);
  detail::minimumLevel.store(static_cast<int>(Level::Debug), std::memory_order_relaxed);
}

// The settings pointer is read once, so a record keeps its form even if configure runs before msg.
// A JSON line starts with its level and stays an open object until buildJsonLine; a console line
// holds just fields here, as time, level and message are put in front later.
Record::Record(Level level)
    : level_(level),
      enabled_(enabled(level)),
      settings_(currentSettings.load(std::memory_order_acquire)) {
  if (!enabled_) return;
  line_.reserve(256);
  if (settings_->console) {
    if (!settings_->app.empty()) str("app", settings_->app);
    return;
  }
  line_.append("{\"level\":\"");
  line_.append(kLevelWords[indexOf(level)]);
  line_.push_back('"');
  if (!settings_->app.empty()) str("app", settings_->app);
}

Record& Record::str(std::string_view name, std::string_view value) {
  if (!enabled_) return *this;
  if (settings_->console) {
    const ConsoleField field = beginConsoleField(name);
    detail::appendConsoleValue(line_, value);
    endConsoleField(field);
    return *this;
  }
  // A leading comma is right even for the first field, because the level member already stands
  // before it.
  line_.push_back(',');
  json::appendJsonString(line_, name);
  line_.push_back(':');
  json::appendJsonString(line_, value);
  return *this;
}

Record& Record::num(std::string_view name, std::int64_t value) {
  if (!enabled_) return *this;
  if (settings_->console) {
    const ConsoleField field = beginConsoleField(name);
    appendInteger(line_, value);
    endConsoleField(field);
    return *this;
  }
  line_.push_back(',');
  json::appendJsonString(line_, name);
  line_.push_back(':');
  appendInteger(line_, value);
  return *this;
}

void Record::msg(std::string_view message) {
  // A record that is not enabled stops here, so it neither exits for Fatal nor throws for Panic.
  if (!enabled_) return;
  enabled_ = false;  // a record is written once
  detail::writeLine(settings_->console ? buildConsoleLine(message) : buildJsonLine(message));
  if (level_ == Level::Fatal) {
    std::fflush(nullptr);  // keep what the program already printed on standard output
    std::_Exit(1);         // no static destructors while other threads still run
  }
  if (level_ == Level::Panic) throw PanicError(std::string(message));
}

Record::ConsoleField Record::beginConsoleField(std::string_view name) {
  // Offsets are kept instead of views because line_ may reallocate as it grows. With an empty
  // line, name "id" and number 7 give begin 0, nameBegin 6 after the six-byte prefix, nameLength 2
  // and end 14.
  ConsoleField field{};
  field.begin = line_.size();
  line_.append(kFieldNameStart);
  field.nameBegin = line_.size();
  field.nameLength = name.size();
  line_.append(name);
  line_.append(kFieldNameEnd);
  return field;
}

void Record::endConsoleField(ConsoleField field) {
  field.end = line_.size();
  if (fieldCount_ < kInlineFields) {
    inlineFields_[fieldCount_++] = field;
    return;
  }
  // The first field beyond the inline array moves the bookkeeping to the vector, earlier fields
  // included, so that all of them lie in one contiguous range for sorting. From then on a
  // non-empty moreFields_ tells buildConsoleLine which store to use.
  if (moreFields_.empty()) moreFields_.assign(inlineFields_.begin(), inlineFields_.end());
  moreFields_.push_back(field);
  ++fieldCount_;
}

std::string Record::buildJsonLine(std::string_view message) {
  line_.append(",\"time\":");
  const std::time_t now = std::time(nullptr);
  if (settings_->unixSeconds) {
    appendInteger(line_, static_cast<std::int64_t>(now));
  } else {
    line_.push_back('"');
    appendConsoleTime(line_, now);
    line_.push_back('"');
  }
  if (!message.empty()) {
    line_.append(",\"message\":");
    json::appendJsonString(line_, message);
  }
  line_.append("}\n");
  // Gives the buffer away, which is fine as msg has already disabled the record.
  return std::move(line_);
}

std::string Record::buildConsoleLine(std::string_view message) {
  std::string out;
  out.reserve(line_.size() + message.size() + 80);
  out.append("\x1b[90m");
  appendConsoleTime(out, std::time(nullptr));
  out.append(kReset);
  out.append(" |");
  appendColoured(out, kLevelColours[indexOf(level_)], kConsoleLevelWords[indexOf(level_)]);
  out.append("| ");
  out.append(kReset);
  if (message.empty()) {
    out.append(text::kAbsent);
  } else {
    detail::appendConsoleMessage(out, message);
  }
  out.append(kReset);

  const std::span<ConsoleField> fields =
      moreFields_.empty() ? std::span<ConsoleField>(inlineFields_.data(), fieldCount_)
                          : std::span<ConsoleField>(moreFields_);
  const auto nameOf = [this](const ConsoleField& field) {
    return std::string_view(line_).substr(field.nameBegin, field.nameLength);
  };
  // Only the positions are reordered; line_ must not change while names are compared through it.
  // Stability keeps fields of equal name in call order, which the loop below relies on: a=1, b=2,
  // a=3 sorts to a=1, a=3, b=2 and prints a=3 b=2.
  std::stable_sort(fields.begin(), fields.end(), [&](const ConsoleField& a, const ConsoleField& b) {
    return nameOf(a) < nameOf(b);
  });
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A name given twice shows its last value once.
    if (i + 1 < fields.size() && nameOf(fields[i]) == nameOf(fields[i + 1])) continue;
    out.append(std::string_view(line_).substr(fields[i].begin, fields[i].end - fields[i].begin));
  }
  out.push_back('\n');
  return out;
}

}  // namespace logging
