/*
 * Tests log line formatting in three styles: a logfmt-like text line, a coloured terminal line and
 * a date-prefixed plain line. It also checks, in forked children, that the style follows whether
 * standard error is a terminal, that Fatal exits with status 1, and that lines below the set level
 * are dropped.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace vesk::log {
namespace {

// A value stands bare only if it holds letters, digits and the punctuation seen here. Otherwise it
// is quoted with quote, backslash and control escapes. One trailing newline is dropped, and an
// empty message leaves out the msg key.
TEST(LogTest, TextLineQuotesOnlyWhatNeedsQuoting) {
  struct Case {
    Level level;
    std::string message;
    std::string want;
  } cases[] = {
      {Level::kInfo, "plain", "time=T level=info msg=plain\n"},
      {Level::kWarning, "using default configuration",
       "time=T level=warning msg=\"using default configuration\"\n"},
      {Level::kDebug, "a-b.c/d@e^f_g+h", "time=T level=debug msg=a-b.c/d@e^f_g+h\n"},
      {Level::kError, "say \"hi\"\\ now", "time=T level=error msg=\"say \\\"hi\\\"\\\\ now\"\n"},
      {Level::kFatal, "tab\there\x01", "time=T level=fatal msg=\"tab\\there\\x01\"\n"},
      {Level::kInfo, "one trailing newline dropped\n",
       "time=T level=info msg=\"one trailing newline dropped\"\n"},
      {Level::kInfo, "", "time=T level=info\n"},
      {Level::kInfo, "two\n\n", "time=T level=info msg=\"two\\n\"\n"},
      // Letters and digits of any script stand bare; anything else is quoted.
      {Level::kInfo, "\xc3\xa9t\xc3\xa9\xe4\xb8\xad\xd9\xa3",
       "time=T level=info msg=\xc3\xa9t\xc3\xa9\xe4\xb8\xad\xd9\xa3\n"},
      {Level::kInfo, "\xe2\x82\xac", "time=T level=info msg=\"\xe2\x82\xac\"\n"},
      {Level::kInfo,
       "a\xc2\xa0"
       "b",
       "time=T level=info msg=\"a\xc2\xa0"
       "b\"\n"},
      // C1 controls and bytes that are not UTF-8 never reach the terminal raw.
      {Level::kInfo,
       "a\xc2\x9b"
       "b",
       "time=T level=info msg=\"a\\u009bb\"\n"},
      {Level::kInfo, "a\xc2\x85", "time=T level=info msg=\"a\\u0085\"\n"},
      {Level::kInfo, "a\x9b\xff", "time=T level=info msg=\"a\\x9b\\xff\"\n"},
      {Level::kInfo, "\x7f", "time=T level=info msg=\"\\x7f\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTextLine(c.level, c.message, "T"), c.want) << c.message;
  }
  // A time value containing ':' and '+' is quoted, while the bare "T" above was not.
  EXPECT_EQ(FormatTextLine(Level::kInfo, "x", "2026-01-02T03:04:05+01:00"),
            "time=\"2026-01-02T03:04:05+01:00\" level=info msg=x\n");
}

// The level gets a colour code (36 info, 33 warn, 31 error and fatal, 37 debug) and four capital
// letters. The counter is zero-padded to four digits, and the message is padded to 44 characters
// and followed by a space. "hello" is 5 characters plus 39 spaces.
TEST(LogTest, TerminalLineHasColourCounterAndPaddedField) {
  EXPECT_EQ(FormatTerminalLine(Level::kInfo, "hello", 12),
            "\x1b[36mINFO\x1b[0m[0012] hello" + std::string(39, ' ') + " \n");
  EXPECT_EQ(FormatTerminalLine(Level::kWarning, "w", 0).substr(0, 14), "\x1b[33mWARN\x1b[0m[");
  EXPECT_EQ(FormatTerminalLine(Level::kError, "e", 0).substr(0, 9), "\x1b[31mERRO");
  EXPECT_EQ(FormatTerminalLine(Level::kFatal, "f", 0).substr(0, 9), "\x1b[31mFATA");
  EXPECT_EQ(FormatTerminalLine(Level::kDebug, "d", 12345).substr(0, 20),
            "\x1b[37mDEBU\x1b[0m[12345]");
  // The field counts characters, also wide ones (two CJK characters here).
  EXPECT_EQ(FormatTerminalLine(Level::kInfo, "\xe4\xb8\xad\xe6\x96\x87", 0),
            "\x1b[36mINFO\x1b[0m[0000] \xe4\xb8\xad\xe6\x96\x87" + std::string(42, ' ') + " \n");
  std::string long_message(50, 'x');
  // A message longer than the field is written whole with no padding.
  EXPECT_EQ(FormatTerminalLine(Level::kInfo, long_message, 1),
            "\x1b[36mINFO\x1b[0m[0001] " + long_message + " \n");
}

TEST(LogTest, PlainLineIsDatePrefixed) {
  EXPECT_EQ(FormatPlainLine("no config file (is the project initialized?)", "2026/01/02 03:04:05"),
            "2026/01/02 03:04:05 no config file (is the project initialized?)\n");
}

// Runs `body` in a child whose standard error is a pseudo-terminal or a pipe and
// returns what reached it and the child's exit status.
std::pair<std::string, int> CaptureChild(bool terminal, void (*body)()) {
  int master = -1;
  int fds[2] = {-1, -1};
  pid_t pid;
  if (terminal) {
    // forkpty makes the pseudo-terminal the child's standard streams, including standard error.
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    EXPECT_EQ(::pipe(fds), 0);
    pid = ::fork();
  }
  if (pid == 0) {
    if (!terminal) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
    }
    // Debug is set so the child's Debug lines are written.
    SetLevel(Level::kDebug);
    body();
    ::_exit(0);
  }
  int fd = terminal ? master : fds[0];
  // The parent closes its copy of the write end, so read sees end of file once the child exits.
  if (!terminal) ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // On a pipe this is end of file. On the pseudo-terminal the read fails once the child's side
    // is closed.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  // WEXITSTATUS is meaningful only when the child exited normally.
  return {got, WEXITSTATUS(status)};
}

TEST(LogTest, FormatFollowsWhetherStandardErrorIsATerminal) {
  auto body = [] {
    Debug("first");
    Warn("second");
  };
  // The padding counts 44 characters: "first" plus 39 spaces, "second" plus 38.
  auto [tty, tty_status] = CaptureChild(true, body);
  EXPECT_EQ(tty_status, 0);
  // The terminal turns line feeds into CR LF.
  EXPECT_TRUE(
      std::regex_search(tty, std::regex("^\\x1b\\[37mDEBU\\x1b\\[0m\\[0000\\] first {39} \\r\\n"
                                        "\\x1b\\[33mWARN\\x1b\\[0m\\[0000\\] second {38} \\r\\n$")))
      << tty;

  // Through a pipe the text style is used. Its time carries a Z or a numeric offset and is quoted
  // because of the colons.
  auto [text, text_status] = CaptureChild(false, body);
  EXPECT_EQ(text_status, 0);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" "
                       "level=debug msg=first\ntime=\"[^\"]+\" level=warning msg=second\n$")))
      << text;
}

TEST(LogTest, FatalLinesEndTheProcessWithStatusOne) {
  auto [text, status] = CaptureChild(false, [] { Fatal("boom"); });
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("level=fatal msg=boom\n"), std::string::npos) << text;

  // PlainFatal writes the date-prefixed plain line and also exits with status 1.
  auto [plain, plain_status] = CaptureChild(false, [] { PlainFatal("no config"); });
  EXPECT_EQ(plain_status, 1);
  EXPECT_TRUE(
      std::regex_match(plain, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d no config\n")))
      << plain;
}

TEST(LogTest, LinesBelowTheLevelAreDropped) {
  auto [text, status] = CaptureChild(false, [] {
    // The level is changed inside the child, so the test process keeps its own level.
    SetLevel(Level::kWarning);
    Info("hidden");
    Error("shown");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("msg=shown"), std::string::npos);
}

}  // namespace
}  // namespace vesk::log
