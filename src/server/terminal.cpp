/*
 * Builds the text of the console post table and writes it through an output sink. The free helpers
 * are pure: CodePoints and PadToWidth pad fields by UTF-8 code points, FitToWidth cuts whole rows
 * by bytes, DurationText and ReceivedText format the received time, and EscapeControls neutralises
 * control bytes. ConsoleTable joins them: each Print or PrintAll first takes the width (Width),
 * then writes the header once (HeaderOnce), then builds the rows (PostRow) and hands them to the
 * sink, which writes them or keeps them in its backlog.
 */
#include "server/terminal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "vornax/post.h"

namespace vesk::server {
namespace {

// Used for a negative width setting; it is large enough that FitToWidth practically never cuts.
constexpr int64_t kUnlimitedWidth = 1000000;
// The rule printed above and below the header row.
const std::string kRule(80, '=');

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  // Callers pass a non-empty `s`, because b(0) reads the first byte without a bounds check; cont
  // checks bounds, so a sequence cut short at the end gives 0.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong two-byte
  // forms.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

int64_t CodePoints(std::string_view s) {
  int64_t count = 0;
  while (!s.empty()) {
    size_t n = Utf8SequenceLength(s);
    // An invalid byte advances by one and counts as one code point, so "a\xFFb" counts 3.
    s.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

std::string JoinTags(const TagList& tags) {
  std::string out;
  // A null tag list gives an empty field, and the row still keeps both blanks around it.
  if (!tags) return out;
  for (size_t i = 0; i < tags->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += EscapeControls((*tags)[i]);
  }
  return out;
}

std::string Replies(const IndexList& replies) {
  std::string out = "replying-to: [";
  // A null reply list gives "replying-to: []".
  if (replies) {
    for (size_t i = 0; i < replies->size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += std::to_string((*replies)[i]);
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string PadToWidth(std::string_view s, int64_t width, int alignment) {
  std::string out(s);
  if (alignment != 0 && alignment != 2) return out;
  int64_t have = CodePoints(s);
  // The count is in code points, not bytes: PadToWidth("é", 3, 0) adds two blanks although "é" is
  // two bytes.
  if (have >= width) return out;
  std::string pad(static_cast<size_t>(width - have), ' ');
  return alignment == 0 ? out + pad : pad + out;
}

int64_t OutputWidth(int64_t setting, int tty_fd) {
  if (setting > 0) return setting;
  if (setting < 0) return kUnlimitedWidth;
  winsize ws{};
  // On failure the result is 0, which FitToWidth treats as "never cut".
  if (::ioctl(tty_fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string FitToWidth(std::string_view text, int64_t width) {
  // The cut counts bytes. For width 10 and a 12-byte text, the result is the first 7 bytes plus
  // "...", 10 bytes in all.
  if (width > 3 && static_cast<int64_t>(text.size()) > width) {
    std::string out(text.substr(0, static_cast<size_t>(width - 3)));
    out += "...";
    return out;
  }
  return std::string(text);
}

std::string DurationText(int64_t ms) {
  if (ms == 0) return "0s";
  // The magnitude as unsigned, so that the most negative count has one too.
  uint64_t m = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  std::string out = ms < 0 ? "-" : "";
  if (m < 1000) return out + std::to_string(m) + "ms";
  // For 100000000 ms: hours 27, minutes 46, seconds 40, millis 0, giving "27h46m40s". For 1500 ms
  // there are no hours or minutes, and millis 500 gives ".5", so "1.5s".
  uint64_t hours = m / 3600000, minutes = m / 60000 % 60, seconds = m / 1000 % 60;
  uint64_t millis = m % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear once the value reaches a minute, even when they are zero, so 3600000 ms gives
  // "1h0m0s".
  if (m >= 60000) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (millis != 0) {
    // The three digits keep the place value (5 ms becomes "005"), and the trailing zeros are then
    // trimmed.
    std::string frac = fmt::format("{:03d}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "s";
  return out;
}

std::string ReceivedText(float timestamp) {
  float product = timestamp * 1000.0f;  // single precision, as the table is defined
  int64_t ms;
  if (std::isnan(product)) {
    ms = 0;
  } else if (product >= 9223372036854775807.0f) {
    ms = INT64_MAX;
  } else if (product <= -9223372036854775808.0f) {
    ms = INT64_MIN;
  } else {
    // 1.5f gives a product of 1500, shown as "1.5s"; -0.0015f gives about -1.5, which truncates to
    // -1, shown as "-1ms".
    ms = static_cast<int64_t>(product);  // toward zero
  }
  return DurationText(ms);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through, so UTF-8 text stays intact.
    if (b < 0x20 || b == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HeaderRow() {
  // 10 + 20 + 16 + 20 columns, three blanks and " Msg Contents" (13 characters) make 82.
  return PadToWidth("Index", 10, 0) + " " + PadToWidth("Source", 20, 0) + " " +
         PadToWidth("Type", 16, 0) + " " + PadToWidth("Recvd", 20, 0) + " Msg Contents";
}

std::string PostRow(const vesk::Post& post, int64_t width) {
  std::string source = EscapeControls(post.Source());
  // The cut comes after escaping and counts bytes: a 21-byte source keeps 17 bytes plus "...",
  // exactly 20.
  if (source.size() > 20) source = source.substr(0, 17) + "...";
  std::string data, metadata;
  // Only vornax::Post carries data and metadata fields; any other Post leaves both empty.
  if (auto* record = dynamic_cast<const vornax::Post*>(&post)) {
    data = record->Data_.value_or("");
    metadata = record->Metadata_.value_or("");
  }
  // "{:08d}" gives at least eight digits: index 42 becomes "00000042", then it is padded to 10.
  std::string row = PadToWidth(fmt::format("{:08d}", post.Index()), 10, 0);
  row += ' ';
  row += PadToWidth(source, 20, 0);
  row += ' ';
  row += PadToWidth("post", 16, 0);
  row += ' ';
  row += PadToWidth(ReceivedText(post.Timestamp()), 20, 0);
  row += ' ';
  row += JoinTags(post.Tags());
  row += ' ';
  row += Replies(post.ReplyingTo());
  row += ' ';
  row += data;
  row += ' ';
  row += metadata;
  return FitToWidth(row, width);
}

// The sink calls this to make the single line that stands in for the rows it dropped.
ConsoleTable::ConsoleTable(int fd, std::function<int64_t()> width_setting, size_t backlog_rows,
                           size_t backlog_bytes)
    : fd_(fd),
      width_setting_(std::move(width_setting)),
      sink_(fd, backlog_rows, backlog_bytes,
            [](uint64_t dropped) { return fmt::format("... {} rows dropped\n", dropped); }) {}

ConsoleTable::~ConsoleTable() = default;

// The setting, asked anew for every row; the terminal's own width (setting 0)
// at most every kWidthRecheck, since asking takes a system call.
int64_t ConsoleTable::Width() {
  const int64_t setting = width_setting_ ? width_setting_() : 0;
  // A non-zero setting skips the cache; OutputWidth returns it (or kUnlimitedWidth) without a
  // system call.
  if (setting != 0) return OutputWidth(setting, 0);
  const auto now = std::chrono::steady_clock::now();
  if (!terminal_checked_ || now - terminal_checked_at_ >= kWidthRecheck) {
    // The columns are asked of descriptor 0, whatever fd_ is.
    terminal_width_ = OutputWidth(0, 0);
    terminal_checked_at_ = now;
    terminal_checked_ = true;
  }
  return terminal_width_;
}

void ConsoleTable::HeaderOnce(int64_t width) {
  if (header_printed_) return;
  // Lines that stdio still holds for this descriptor go first.
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  // The header is fitted to the same width as the rows after it, and the sink counts it as one
  // row.
  Emit(kRule + "\n" + FitToWidth(HeaderRow(), width) + "\n" + kRule + "\n");
  header_printed_ = true;
}

std::string ConsoleTable::TerminalString(const vesk::Post& post) {
  const int64_t width = Width();
  HeaderOnce(width);
  return PostRow(post, width);
}

void ConsoleTable::Print(const vesk::Post& post) {
  // TerminalString writes any pending header first, so the header reaches the sink before this
  // row.
  std::string row = TerminalString(post);
  row.push_back('\n');
  Emit(std::move(row));
}

void ConsoleTable::PrintAll(std::span<const vesk::Post* const> posts) {
  // An empty span prints nothing, not even the header.
  if (posts.empty()) return;
  const int64_t width = Width();
  HeaderOnce(width);
  std::string rows;
  for (const vesk::Post* post : posts) {
    rows += PostRow(*post, width);
    rows.push_back('\n');
  }
  // One write is counted as posts.size() rows, so the backlog's row bound and the dropped count
  // reckon each post.
  sink_.Write(rows, posts.size());
}

void ConsoleTable::Emit(std::string line) { sink_.Write(line, 1); }

}  // namespace vesk::server
