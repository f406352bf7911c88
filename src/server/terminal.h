// The console post table: a three-line header printed once per table, then
// one row per post, written on standard output by the ring worker (one row per
// stored post, in index order) and by `control listen`.
//
// A row holds eight fields joined by single blanks: the index (at least eight
// digits, padded to 10), the source (cut to 17 bytes and "..." beyond 20 bytes,
// padded to 20), "post" padded to 16, the received time as a duration padded
// to 20, the tags joined by ",", "replying-to: [i j]", and the record's data
// and metadata bytes as they are. The header row and every post row are fitted
// to the output width, counted in bytes: a longer text keeps its first
// width - 3 bytes and gains "..."; widths of 0 to 3 never cut. Control
// characters of the source and the tags are shown escaped ("\x1b"), so that a
// post cannot drive the terminal.
//
// Output that blocks (a pipe or socket nobody reads, a paused terminal, a slow
// disk) never stops the table's caller: rows then wait, in order, in a backlog
// bounded in rows and bytes that a background thread writes out once output
// resumes (base/output.h); rows that do not fit are dropped, and one line
// "... N rows dropped" stands in their place.
//
// Threads: Print and TerminalString belong to one thread at a time (the ring
// worker, or the listen loop); the backlog's writer runs beside it. The pure
// helpers are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/output.h"
#include "vesk/post.h"

namespace vesk::server {

// Pads `s` with blanks to `width` characters (Unicode code points, an invalid
// byte counting as one): alignment 0 on the right (left-aligned), 2 on the
// left (right-aligned); alignment 1 (or any other) and texts already `width`
// long or longer come back unchanged. Never shortens.
std::string PadToWidth(std::string_view s, int64_t width, int alignment);

// The output width for the output.width setting: the setting when above 0,
// 1000000 when below 0, and for 0 the column count of the terminal on
// `tty_fd` (0 when the window-size query fails: not a terminal, or closed).
int64_t OutputWidth(int64_t setting, int tty_fd = 0);

// `text` cut to its first width - 3 bytes plus "..." when it is longer than
// `width` bytes and `width` is above 3; otherwise unchanged.
std::string FitToWidth(std::string_view text, int64_t width);

// A whole number of milliseconds as a duration text: "0s", "250ms", "1.5s",
// "1m0s", "27h46m40s", "-1.5s".
std::string DurationText(int64_t ms);

// The received column for a post timestamp in seconds: the timestamp times
// 1000 in single precision, truncated to whole milliseconds (NaN counts as 0,
// values beyond the 64-bit range as its ends), as a DurationText.
std::string ReceivedText(float timestamp);

// `text` with every control character (below 0x20, and 0x7f) written as
// "\x" and two lower-case hex digits.
std::string EscapeControls(std::string_view text);

// The header row before fitting (82 characters).
std::string HeaderRow();

// The row of `post` fitted to `width`, without a line end. Data and metadata
// come from the record's fields when `post` is a vornax::Post (never fetched),
// and are empty for any other implementation.
std::string PostRow(const vesk::Post& post, int64_t width);

// A table printing on one file descriptor, with its own header_printed.
class ConsoleTable {
 public:
  // `width_setting` gives the output.width setting, asked anew for every row;
  // null means 0 (the terminal's width, asked at most every quarter second).
  // At most `backlog_rows` rows and `backlog_bytes` bytes wait while output
  // blocks.
  explicit ConsoleTable(int fd, std::function<int64_t()> width_setting = nullptr,
                        size_t backlog_rows = 4096, size_t backlog_bytes = 64 << 20);
  ~ConsoleTable();  // rows still waiting are not written
  ConsoleTable(const ConsoleTable&) = delete;
  ConsoleTable& operator=(const ConsoleTable&) = delete;

  // The post's row for the current output width, without a line end. On the first call the
  // three header lines are written on the descriptor first.
  std::string TerminalString(const vesk::Post& post);

  // TerminalString, then the row and a line end: written at once when output
  // takes it, otherwise kept in the backlog (or dropped when it is full).
  void Print(const vesk::Post& post);

  // The rows of several posts, in order, for one output width: written
  // together when output takes them (one write), otherwise as Print would.
  void PrintAll(std::span<const vesk::Post* const> posts);

 private:
  void HeaderOnce(int64_t width);  // the three header lines, before the first row
  void Emit(std::string line);
  int64_t Width();
  // How long a terminal's width is taken as it was last asked.
  static constexpr std::chrono::milliseconds kWidthRecheck{250};

  int fd_;
  std::function<int64_t()> width_setting_;
  bool terminal_checked_ = false;
  int64_t terminal_width_ = 0;
  std::chrono::steady_clock::time_point terminal_checked_at_;
  bool header_printed_ = false;
  OutputSink sink_;
};

}  // namespace vesk::server
