#include "base/log.h"

#include <fmt/chrono.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/output.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vesk::log {
namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::now();
std::atomic<Level> g_level{Level::kInfo};
std::mutex g_write_mu;   // keeps lines whole and the terminal check single
int g_is_terminal = -1;  // -1 until the first line
// Set by UseOutputSink: from then on lines go through it and never block.
std::atomic<OutputSink*> g_sink{nullptr};

struct LevelInfo {
  const char* name;    // lower-case name of the text format
  const char* abbrev;  // first four letters, upper case
  int colour;
};

const LevelInfo& Info(Level level) {
  static const LevelInfo kLevels[] = {
      {"debug", "DEBU", 37}, {"info", "INFO", 36},  {"warning", "WARN", 33},
      {"error", "ERRO", 31}, {"fatal", "FATA", 31},
  };
  return kLevels[static_cast<int>(level)];
}

std::string_view TrimOneNewline(std::string_view m) {
  if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  return m;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether a character may stand in a value without quotes: a letter or digit
// in Unicode's sense, or one of - . / @ ^ _ +.
bool SafeChar(char32_t c) {
  switch (c) {
    case '-':
    case '.':
    case '/':
    case '@':
    case '^':
    case '_':
    case '+':
      return true;
  }
  return text::IsLetterOrDigit(c);
}

}  // namespace

void SetLevel(Level level) { g_level = level; }

std::string QuoteValue(std::string_view value) {
  bool needs = false;
  for (size_t i = 0; i < value.size() && !needs;) {
    std::optional<text::Utf8Char> ch = text::DecodeUtf8(value, i);
    needs = !ch || !SafeChar(ch->cp);
    i += ch ? ch->len : 1;
  }
  if (!needs) return std::string(value);
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    std::optional<text::Utf8Char> ch = text::DecodeUtf8(value, i);
    if (!ch) {  // not UTF-8: the byte in hexadecimal, never raw
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i++]));
      continue;
    }
    char32_t c = ch->cp;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
        } else if (c >= 0x80 && c <= 0x9f) {
          // C1 controls: U+009B alone starts a terminal's control sequence.
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
        } else {
          out.append(value, i, ch->len);
        }
    }
    i += ch->len;
  }
  out += '"';
  return out;
}

std::string FormatTerminalLine(Level level, std::string_view message, long seconds) {
  const LevelInfo& info = Info(level);
  // The field counts characters: wide ones take two columns on a terminal,
  // but the field's length must not depend on the terminal's font.
  return fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] {} \n", info.colour, info.abbrev, seconds,
                     text::PadRight(TrimOneNewline(message), 44));
}

std::string FormatTextLine(Level level, std::string_view message, std::string_view time) {
  message = TrimOneNewline(message);
  std::string line = fmt::format("time={} level={}", QuoteValue(time), Info(level).name);
  if (!message.empty()) line += " msg=" + QuoteValue(message);
  line += '\n';
  return line;
}

std::string FormatPlainLine(std::string_view message, std::string_view date_time) {
  return fmt::format("{} {}\n", date_time, TrimOneNewline(message));
}

namespace {

bool IsTerminal() {
  std::lock_guard lock(g_write_mu);
  if (g_is_terminal < 0) g_is_terminal = ::isatty(STDERR_FILENO) ? 1 : 0;
  return g_is_terminal == 1;
}

std::string FormatLine(Level level, std::string_view message) {
  if (IsTerminal()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - kStart).count();
    return FormatTerminalLine(level, message, static_cast<long>(secs));
  }
  return FormatTextLine(level, message, Rfc3339Local(std::chrono::system_clock::now(), false));
}

}  // namespace

void Write(Level level, std::string_view message) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  std::string line = FormatLine(level, message);
  if (OutputSink* sink = g_sink.load(std::memory_order_acquire)) return sink->Write(line);
  std::lock_guard lock(g_write_mu);
  WriteAll(STDERR_FILENO, line);
}

void UseOutputSink(size_t max_lines, size_t max_bytes) {
  if (g_sink.load()) return;
  // Lives as long as the process: log lines may come from any thread until
  // the very end.
  static OutputSink sink(STDERR_FILENO, max_lines, max_bytes, [](uint64_t dropped) {
    return FormatLine(Level::kWarning, fmt::format("{} log lines dropped", dropped));
  });
  g_sink.store(&sink, std::memory_order_release);
}

void Fatal(std::string_view m) {
  std::fflush(stdout);
  // What waits goes first, for a while; the fatal line itself is written
  // whatever happens.
  if (OutputSink* sink = g_sink.load()) sink->Flush(std::chrono::seconds(1));
  const std::string line = FormatLine(Level::kFatal, m);
  {
    std::lock_guard lock(g_write_mu);
    WriteAll(STDERR_FILENO, line);
  }
  ::_exit(1);
}

bool LineLimiter::Allow(uint64_t& left_out) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (now - window_start_ >= period_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++left_out_;
    return false;
  }
  ++in_window_;
  left_out = left_out_;
  left_out_ = 0;
  return true;
}

std::string LineLimiter::Suffix(uint64_t left_out) {
  return left_out ? fmt::format(" ({} similar lines left out)", left_out) : "";
}

void PlainFatal(std::string_view message) {
  std::fflush(stdout);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  {
    std::lock_guard lock(g_write_mu);
    WriteAll(STDERR_FILENO, FormatPlainLine(message, buf));
  }
  ::_exit(1);
}

}  // namespace vesk::log
