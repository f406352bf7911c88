/*
 * Checks the console output of the server: padding and cutting of text, duration text, the choice
 * of output width, the layout of one post row, and the ConsoleTable that prints a header once and
 * then one row per post. Widths count bytes, except in PadToWidth, which counts UTF-8 code points.
 * ConsoleTable asks its width callback again for every row, so WidthSetting swaps the global
 * config around a block of calls. The last test fills a blocking pipe to show that Print returns
 * anyway and later reports what it dropped.
 */
#include "server/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/captured_fd.h"
#include "vornax/post.h"

namespace vesk::server {
namespace {

using testing::CapturedFd;

vornax::Post MakePost(uint32_t index, std::string source, float ts, TagList tags,
                      IndexList replies = std::nullopt) {
  vornax::Post p;
  p.Index_ = index;
  p.Source_ = std::move(source);
  p.Timestamp_ = ts;
  p.Tags_ = std::move(tags);
  p.ReplyingTo_ = std::move(replies);
  return p;
}

// Sets output.width for the duration of a test.
class WidthSetting {
 public:
  // Copies the current global config and changes only the width. The destructor puts the saved
  // pointer back, so the change ends with the block.
  explicit WidthSetting(int64_t width) : saved_(config::GlobalsPtr()) {
    auto c = std::make_shared<config::Config>(*saved_);
    c->OutputWidth = width;
    config::SetGlobals(c);
  }
  ~WidthSetting() { config::SetGlobals(saved_); }

 private:
  std::shared_ptr<config::Config> saved_;
};

TEST(PadToWidthTest, Table) {
  struct Case {
    std::string s;
    int64_t width;
    // With 0 the padding goes after the text, with 2 before it, and with 1 the text comes back
    // unchanged. A width at or below the text's length, or a negative width, leaves the text as it
    // is.
    int alignment;
    std::string out;
  } cases[] = {
      {"ab", 5, 0, "ab   "},
      {"ab", 5, 2, "   ab"},
      {"ab", 5, 1, "ab"},
      {"abcdef", 3, 0, "abcdef"},
      {"abc", 3, 2, "abc"},
      {"", 2, 0, "  "},
      {"h\xc3\xa9", 4, 0, "h\xc3\xa9  "},       // two code points, three bytes
      {"\xe2\x82\xac", 2, 2, " \xe2\x82\xac"},  // one code point
      {"\xff\xfe", 3, 0, "\xff\xfe "},          // invalid bytes count one each
      {"x", -1, 0, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PadToWidth(c.s, c.width, c.alignment), c.out) << c.s << " " << c.width;
  }
}

TEST(DurationTest, ReceivedTable) {
  struct Case {
    float ts;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {0.0005f, "0s"},
      {0.25f, "250ms"},
      {1.5f, "1.5s"},
      {12.3456f, "12.345s"},
      {60, "1m0s"},
      {61.25f, "1m1.25s"},
      {3600, "1h0m0s"},
      {100000, "27h46m40s"},
      {86400.5f, "24h0m0.496s"},
      {-1.5f, "-1.5s"},
      {-0.25f, "-250ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReceivedText(c.ts), c.text) << c.ts;
  // DurationText takes milliseconds: INT64_MIN ms is 2562047788015 h plus 775.808 s. NaN gives 0s,
  // and 1e30 seconds saturates at INT64_MAX ms, one millisecond less.
  EXPECT_EQ(DurationText(INT64_MIN), "-2562047788015h12m55.808s");
  EXPECT_EQ(ReceivedText(NAN), "0s");
  EXPECT_EQ(ReceivedText(1e30f), "2562047788015h12m55.807s");
}

TEST(OutputWidthTest, SettingOrTerminal) {
  EXPECT_EQ(OutputWidth(80), 80);
  EXPECT_EQ(OutputWidth(1), 1);
  // A negative setting stands for no limit, given as one million columns.
  EXPECT_EQ(OutputWidth(-1), 1000000);
  int file = open("/dev/null", O_RDONLY);
  // A setting of 0 asks the descriptor for its terminal width. A descriptor that is no terminal,
  // or that is closed, gives 0.
  EXPECT_EQ(OutputWidth(0, file), 0);  // not a terminal
  close(file);
  EXPECT_EQ(OutputWidth(0, 987), 0);  // closed descriptor
}

// Above width 3, the text is cut to width - 3 bytes plus "...". Widths 0 to 3 leave it whole.
// Cutting at bytes can split a UTF-8 character, as with width 4 here.
TEST(FitTest, CutsBytesOnlyAboveThree) {
  EXPECT_EQ(FitToWidth("abcdefgh", 5), "ab...");
  EXPECT_EQ(FitToWidth("abcde", 5), "abcde");
  for (int w : {0, 1, 2, 3}) EXPECT_EQ(FitToWidth("abcdefgh", w), "abcdefgh") << w;
  EXPECT_EQ(FitToWidth("\xc3\xa9\xc3\xa9\xc3\xa9", 5), "\xc3\xa9...");
  EXPECT_EQ(FitToWidth("\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3...");  // a character cut in two
}

TEST(RowTest, WorkedRowIs93Characters) {
  vornax::Post p = MakePost(0, "vesk-control-host1", 1.5f, std::vector<std::string>{"hello"});
  std::string row = PostRow(p, 0);
  EXPECT_EQ(row,
            "00000000   vesk-control-host1   post             1.5s                 hello "
            "replying-to: []  ");
  // The columns are 11 for the index, 21 for the source, 17 for the type and 21 for the received
  // time, 70 in all. Then come "hello" (5) and " replying-to: []" (16), then a space, the empty
  // data, a space and the empty metadata (2): 93.
  EXPECT_EQ(row.size(), 93u);
}

TEST(RowTest, FieldsTable) {
  struct Case {
    std::string name;
    vornax::Post post;
    std::string row;
  };
  vornax::Post payload =
      MakePost(7, "s", 0, std::vector<std::string>{"a", "b"}, std::vector<uint32_t>{3, 7});
  payload.Data_ = "http://h/obj/1\nx";
  payload.Metadata_ = "meta";
  std::string pad8 = std::string(8, ' ');
  Case cases[] = {
      {"TagsAndReplies", payload,
       "00000007   s" + std::string(19, ' ') + " post" + std::string(12, ' ') + " 0s" +
           std::string(18, ' ') + " a,b replying-to: [3 7] http://h/obj/1\nx meta"},
      {"Source20Whole", MakePost(1, std::string(20, 's'), 0, std::nullopt),
       "00000001   " + std::string(20, 's') + " post" + std::string(12, ' ') + " 0s" +
           std::string(18, ' ') + "  replying-to: []  "},
      {"Source21Cut", MakePost(1, std::string(21, 's'), 0, std::vector<std::string>{}),
       "00000001   " + std::string(17, 's') + "... post" + std::string(12, ' ') + " 0s" +
           std::string(18, ' ') + "  replying-to: []  "},
      {"TenDigits", MakePost(4294967295u, "s", 0, std::nullopt),
       "4294967295 s" + std::string(19, ' ') + " post" + std::string(12, ' ') + " 0s" +
           std::string(18, ' ') + "  replying-to: []  "},
      {"NineDigits", MakePost(123456789, "s", 0, std::nullopt, std::vector<uint32_t>{}),
       "123456789  s" + std::string(19, ' ') + " post" + std::string(12, ' ') + " 0s" +
           std::string(18, ' ') + "  replying-to: []  "},
  };
  for (const Case& c : cases) EXPECT_EQ(PostRow(c.post, 0), c.row) << c.name;
}

// A post of another implementation shows no data or metadata.
class OtherPost : public vesk::Post {
 public:
  Result<Bytes> Data() override { return Bytes("secret"); }
  const std::string& Encryption() const override { return s_; }
  uint32_t Index() const override { return 3; }
  Result<Bytes> Metadata() override { return Bytes("secret"); }
  const IndexList& ReplyingTo() const override { return r_; }
  void SetData(Bytes) override {}
  void SetEncryption(std::string) override {}
  void SetMetadata(Bytes) override {}
  void SetReplyingTo(IndexList) override {}
  void SetSource(std::string) override {}
  void SetTags(TagList) override {}
  const std::string& Source() const override { return s_; }
  const TagList& Tags() const override { return t_; }
  float Timestamp() const override { return 0.25f; }

 private:
  std::string s_ = "other";
  IndexList r_;
  TagList t_;
};

TEST(RowTest, OtherPostsHaveNoPayloadFields) {
  OtherPost p;
  // Data and Metadata are not used for this post, so "secret" never shows, even though both would
  // return it.
  EXPECT_EQ(PostRow(p, 0), "00000003   other" + std::string(15, ' ') + " post" +
                               std::string(12, ' ') + " 250ms" + std::string(15, ' ') +
                               "  replying-to: []  ");
}

TEST(RowTest, RowsFitInBytes) {
  vornax::Post p = MakePost(0, "vesk-control-host1", 1.5f, std::vector<std::string>{"hello"});
  std::string full = PostRow(p, 0);
  // Width 80 keeps 77 bytes plus "...". Widths 1 to 3, and any width at or above the row's 93,
  // keep the row whole.
  EXPECT_EQ(PostRow(p, 80), full.substr(0, 77) + "...");
  for (int w : {1, 2, 3, 93, 1000000}) EXPECT_EQ(PostRow(p, w), full) << w;
  // A line break in the data is kept and counted.
  p.Data_ = std::string(10, 'd') + "\n" + std::string(10, 'e');
  std::string two_lines = PostRow(p, 110);
  // The data's line break is counted as one byte of the 110. The 92-byte prefix ends just before
  // the data, and the 107 bytes before "..." end four e's into the second line.
  EXPECT_EQ(two_lines, full.substr(0, 92) + std::string(10, 'd') + "\n" + "eeee...");
  EXPECT_EQ(two_lines.size(), 110u);
}

TEST(ConsoleTableTest, HeaderOnceThenRowsAtTheSettingsWidth) {
  WidthSetting width(80);
  CapturedFd out;
  ConsoleTable table(out.fd(), [] { return config::Globals().OutputWidth; });
  vornax::Post p = MakePost(0, "vesk-control-host1", 1.5f, std::vector<std::string>{"hello"});
  table.Print(p);
  p.Index_ = 1;
  table.Print(p);
  std::string rule(80, '=');
  std::string header = HeaderRow();
  // The full header is 82 characters and is cut to 80 like a row, but the rules are always 80 '='
  // characters.
  ASSERT_EQ(header.size(), 82u);
  std::string header80 =
      "Index      Source               Type             Recvd                Msg Con...";
  EXPECT_EQ(header80.size(), 80u);
  std::string row0 = PostRow(p, 80);
  // The index was set to 1 before this row was built, so the first printed row is rebuilt by
  // writing index 0 back into its first 8 bytes.
  row0.replace(0, 8, "00000000");
  EXPECT_EQ(out.Text(),
            rule + "\n" + header80 + "\n" + rule + "\n" + row0 + "\n" + PostRow(p, 80) + "\n");
}

TEST(ConsoleTableTest, WidthIsReadForEveryRow) {
  CapturedFd out;
  ConsoleTable table(out.fd(), [] { return config::Globals().OutputWidth; });
  vornax::Post p = MakePost(0, "vesk-control-host1", 1.5f, std::vector<std::string>{"hello"});
  std::string full = PostRow(p, 0);
  {
    WidthSetting width(-1);
    // TerminalString returns the row without printing it, but its first call still prints the
    // header. Here that happens at width -1, so the header is not cut.
    EXPECT_EQ(table.TerminalString(p), full);
  }
  {
    WidthSetting width(20);
    EXPECT_EQ(table.TerminalString(p), full.substr(0, 17) + "...");
  }
  for (int w : {1, 2, 3}) {
    WidthSetting width(w);
    EXPECT_EQ(table.TerminalString(p), full) << w;
  }
  // The header appeared once, uncut (width -1), and rows were only returned.
  std::string rule(80, '=');
  EXPECT_EQ(out.Text(), rule + "\n" + HeaderRow() + "\n" + rule + "\n");
}

TEST(ConsoleTableTest, ControlCharactersOfSourceAndTagsAreEscaped) {
  vornax::Post p = MakePost(3, "a\x1b[2Jb", 0, std::vector<std::string>{"x\ay", "ok"});
  std::string row = PostRow(p, -1);
  EXPECT_EQ(row.find('\x1b'), std::string::npos);
  EXPECT_EQ(row.find('\a'), std::string::npos);
  EXPECT_NE(row.find("a\\x1b[2Jb"), std::string::npos) << row;
  EXPECT_NE(row.find("x\\x07y,ok"), std::string::npos) << row;
  // Bytes 0x00 to 0x1f and 0x7f become \xNN. Multi-byte UTF-8 is left as it is.
  EXPECT_EQ(EscapeControls(std::string("\x00\x1f\x7f \xc3\xa9", 6)), "\\x00\\x1f\\x7f \xc3\xa9");
}

// Reads what is in the pipe now.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ConsoleTableTest, BlockedOutputKeepsRowsInOrderAndCountsTheDropped) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // The table's descriptor blocks, as standard output does.
  fcntl(fds[1], F_SETFL, 0);
  constexpr int kRows = 2000;
  {
    ConsoleTable table(
        fds[1], [] { return int64_t{-1}; }, 10);
    vornax::Post p = MakePost(0, "writer", 1, std::vector<std::string>{"t"});
    p.Data_ = std::string(200, 'd');
    // With 200 bytes of data, 2000 rows are far more than the pipe holds. Print must return even
    // while the blocking write end is full.
    for (int i = 0; i < kRows; ++i) {  // far more than the pipe holds: must not block
      p.Index_ = i;
      table.Print(p);
    }
    // Output resumes: the backlog and the count follow.
    std::string out;
    // Polls for up to about two seconds, until the drop count appears in the drained output.
    for (int i = 0; i < 100 && out.find("rows dropped") == std::string::npos; ++i) {
      out += Drain(fds[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out += Drain(fds[0]);
    std::vector<int> seen;
    int64_t dropped = 0;
    // Skips the header: first to the end of the header line, then past the closing rule.
    size_t start = out.find('\n', out.find("Msg Contents"));
    start = out.find('\n', start + 1) + 1;  // past the closing rule
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start);
      // A line "... N rows dropped" reports the rows that were skipped. Any other line is a row
      // whose first 10 bytes hold its index.
      if (line.rfind("... ", 0) == 0) {
        dropped += std::stoll(line.substr(4));
        EXPECT_EQ(line.substr(line.find(' ', 4)), " rows dropped");
      } else {
        seen.push_back(std::stoi(line.substr(0, 10)));
      }
      start = end + 1;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(dropped, 0);
    // Every printed row is either written or counted as dropped, and the written rows stay in
    // increasing index order.
    EXPECT_EQ(static_cast<int64_t>(seen.size()) + dropped, kRows);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    // Rows that come once output keeps up are written at once.
    p.Index_ = kRows;
    table.Print(p);
    // Once the backlog has been written out, a new row comes out at once: index 2000 is padded to
    // "00002000" followed by spaces.
    EXPECT_EQ(Drain(fds[0]).substr(0, 10), "00002000  ");
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace vesk::server
