// The two loggers, both writing to standard error.
//
// The levelled logger carries nearly every log line. When standard error is a
// terminal (checked at the first line) a line reads
//   ESC[36mINFO ESC[0m[0012] message padded to 44 characters, a blank
// otherwise it reads
//   time="2026-01-02T03:04:05+01:00" level=info msg="message"
// with values quoted whenever they hold a character other than a letter, a digit
// (in Unicode's sense) or one of - . / @ ^ _ +; inside quotes, control
// characters (C1 included) and bytes that are not UTF-8 are escaped. The
// terminal's field counts characters, not display columns. One trailing line
// feed of a message is dropped.
//
// The plain logger writes "2026/01/02 03:04:05 message".
// A fatal line of either logger flushes standard output and ends the process
// with status 1. Every function is safe to call from any thread; each line is
// written whole by one write.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk::log {

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };

// Lines below `level` are dropped. Start-up sets debug.
void SetLevel(Level level);

void Write(Level level, std::string_view message);

inline void Debug(std::string_view m) { Write(Level::kDebug, m); }
inline void Info(std::string_view m) { Write(Level::kInfo, m); }
inline void Warn(std::string_view m) { Write(Level::kWarning, m); }
inline void Error(std::string_view m) { Write(Level::kError, m); }
[[noreturn]] void Fatal(std::string_view m);

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Write(Level::kDebug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Write(Level::kInfo, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Write(Level::kWarning, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Write(Level::kError, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Fatal(fmt::format(f, std::forward<A>(a)...));
}

// From now on, lines go to standard error through an output sink (see
// base/output.h): a log call never blocks on a stalled standard error; at
// most `max_lines` lines and `max_bytes` bytes wait, and a warning line
// "N log lines dropped" stands for those that did not fit. For servers;
// commands that write a few lines keep plain blocking writes.
void UseOutputSink(size_t max_lines = 10000, size_t max_bytes = 16 << 20);

// Bounds lines that outside parties can provoke at will (a client resetting
// its connection, descriptors running out): at most `burst` lines pass per
// `period`, and the ones held back are counted. Thread-safe.
class LineLimiter {
 public:
  LineLimiter(int burst, std::chrono::milliseconds period) : burst_(burst), period_(period) {}
  // True when a line may go out now; its text should then mention
  // Suffix(left_out), the lines held back since the last one that passed.
  bool Allow(uint64_t& left_out);
  static std::string Suffix(uint64_t left_out);

 private:
  const int burst_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;  // guards the three below
  std::chrono::steady_clock::time_point window_start_;
  int in_window_ = 0;
  uint64_t left_out_ = 0;
};

// The plain date-prefixed logger; its only use is a fatal line.
[[noreturn]] void PlainFatal(std::string_view message);

// Line builders, exposed for tests. `seconds` is the whole seconds since start.
std::string FormatTerminalLine(Level level, std::string_view message, long seconds);
std::string FormatTextLine(Level level, std::string_view message, std::string_view time);
std::string FormatPlainLine(std::string_view message, std::string_view date_time);

// Quotes a text-format value when it needs quoting (see above).
std::string QuoteValue(std::string_view value);

}  // namespace vesk::log
