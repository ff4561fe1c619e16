#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The structured, levelled logger of both programs: one line per record on standard error, as a
// JSON object or, with a console format, as a coloured line for people.
namespace logging {

// Lowest first; a record below the global level is dropped.
enum class Level { Debug, Info, Warn, Error, Fatal, Panic };

// Thrown by a panic record once its line is written, so that a server's panic recovery can catch
// it.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The output form of the records.
enum class Form { Json, Console };

// Called once at start (by the programs' logging set-up), before any other thread exists: from now
// on records below `minimum` are dropped, the time member is whole Unix seconds, lines take `form`,
// and every record carries `app` unless it is empty. Before it runs, every level is written as
// JSON with an RFC 3339 time and without `app`.
void configure(Level minimum, Form form, std::string_view app);

namespace detail {
extern std::atomic<int> minimumLevel;
struct Settings;
}  // namespace detail

// Whether a record of `level` is written.
inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::minimumLevel.load(std::memory_order_relaxed);
}

// One record under construction, built privately by its writer; `msg` finishes and writes it.
// Build records through the LOG_* macros so that a dropped record costs nothing.
class Record {
 public:
  explicit Record(Level level);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // A text field.
  Record& str(std::string_view name, std::string_view value);
  // An integer field.
  Record& num(std::string_view name, std::int64_t value);
  // Finishes the record and writes its line in one piece. A fatal record then ends the process
  // with status 1; a panic record throws PanicError with the message.
  void msg(std::string_view message);

 private:
  // Where one console field sits in `line_`: its whole " name=value" segment and its name.
  struct ConsoleField {
    std::size_t begin;
    std::size_t nameBegin;
    std::size_t nameLength;
    std::size_t end;
  };
  static constexpr std::size_t kInlineFields = 8;

  ConsoleField beginConsoleField(std::string_view name);
  void endConsoleField(ConsoleField field);
  std::string buildJsonLine(std::string_view message);
  std::string buildConsoleLine(std::string_view message);

  Level level_;
  bool enabled_;
  const detail::Settings* settings_;
  // JSON form: the line so far. Console form: the formatted field segments, sorted at the end.
  std::string line_;
  std::array<ConsoleField, kInlineFields> inlineFields_;
  std::vector<ConsoleField> moreFields_;  // all fields, once there are more than fit inline
  std::size_t fieldCount_ = 0;
};

// Test hooks: send finished lines to `sink` instead of standard error (nullptr restores standard
// error), and return to the state before configure.
void setSinkForTesting(std::function<void(std::string_view line)> sink);
void resetForTesting();

}  // namespace logging

// A record of a dropped level is not built at all: its arguments are not even evaluated. The loop
// form (rather than if/else) keeps an unbraced `if (x) LOG_INFO()...;` free of dangling-else
// warnings.
#define WENDAL_LOG_AT(level_)                                                              \
  for (bool logging_record_enabled_ = ::logging::enabled(level_); logging_record_enabled_; \
       logging_record_enabled_ = false)                                                    \
  ::logging::Record(level_)

#define LOG_DEBUG() WENDAL_LOG_AT(::logging::Level::Debug)
#define LOG_INFO() WENDAL_LOG_AT(::logging::Level::Info)
#define LOG_WARN() WENDAL_LOG_AT(::logging::Level::Warn)
#define LOG_ERROR() WENDAL_LOG_AT(::logging::Level::Error)
#define LOG_FATAL() WENDAL_LOG_AT(::logging::Level::Fatal)
#define LOG_PANIC() WENDAL_LOG_AT(::logging::Level::Panic)
