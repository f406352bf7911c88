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
// width - 3 bytes and gains "..."; widths of 0 to 3 never cut.
//
// Threads: a ConsoleTable belongs to one thread at a time (the ring worker, or
// the listen loop); the pure helpers are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
  // null means 0 (the terminal's width).
  explicit ConsoleTable(int fd, std::function<int64_t()> width_setting = nullptr)
      : fd_(fd), width_setting_(std::move(width_setting)) {}

  // The post's row for the current output width, without a line end. On the first call the
  // three header lines are written on the descriptor first.
  std::string TerminalString(const vesk::Post& post);

  // TerminalString, then the row and a line end in one write.
  void Print(const vesk::Post& post);

 private:
  int fd_;
  std::function<int64_t()> width_setting_;
  bool header_printed_ = false;
};

}  // namespace vesk::server
