/*
 * Tests running child programs: how exit statuses and start failures become error text, where
 * output goes (shared, separate, fanned out or discarded), and the child's directory, process
 * group, descriptors and signal disposition. Run starts a Command and waits for it. Process::Start
 * returns a handle for Signal and Wait, and LookPath resolves bare program names through PATH.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace vesk::process {
namespace {

using testing::Capture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// A writer that fails on every write, to check that writer errors are returned.
class FailingWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Error("disk full"); }
};

Command Cmd(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// Runs `program args` with both output streams into one capture.
std::pair<Status, std::string> RunCaptured(Command cmd) {
  auto cap = std::make_shared<Capture>();
  cmd.out = Stream::To(cap);
  cmd.err = Stream::To(cap);
  Status s = process::Run(cmd);
  return {s, cap->Text()};
}

TEST(ProcessTest, HowAChildEndsReadsAsItsExitText) {
  struct Case {
    std::string script;
    std::string error;  // "" = success
  };
  // Exit codes read as "exit status N" and signals by their lower-case names.
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const Case& c : cases) {
    Status s = process::Run(Cmd("sh", {"-c", c.script}));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.script << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.script;
      EXPECT_EQ(s.error().message(), c.error) << c.script;
    }
  }
}

// A raw wait status holds the exit code in bits 8 to 15 and the signal in the low bits, with 0x80
// marking a core dump. A real-time signal has no name, so its number is printed.
TEST(ProcessTest, ExitTextOfRawWaitStatuses) {
  EXPECT_EQ(ExitText(0), "");
  EXPECT_EQ(ExitText(2 << 8), "exit status 2");
  EXPECT_EQ(ExitText(SIGTERM), "signal: terminated");
  EXPECT_EQ(ExitText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ExitText(SIGRTMIN + 1), "signal: signal " + std::to_string(SIGRTMIN + 1));
}

TEST(ProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // printf repeats "%s|" once per argument. The empty argument therefore gives a bare "|", and the
  // shell characters arrive untouched.
  auto [s, out] = RunCaptured(Cmd("printf", {"%s|", "a b", "$HOME", "*", "; rm -rf x", "", "-n"}));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(out, "a b|$HOME|*|; rm -rf x||-n|");
}

TEST(ProcessTest, OutputAndErrorIntoOneWriterKeepTheirOrder) {
  // Lines written alternately to the two streams must reach the shared capture in the order the
  // script wrote them.
  auto [s, out] = RunCaptured(Cmd("sh", {"-c", "echo a; echo b >&2; echo c; echo d >&2"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(out, "a\nb\nc\nd\n");
}

TEST(ProcessTest, SeparateWritersGetTheirOwnStream) {
  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  Command cmd = Cmd("sh", {"-c", "echo to-out; echo to-err >&2"});
  cmd.out = Stream::To(out);
  cmd.err = Stream::To(err);
  ASSERT_TRUE(process::Run(cmd));
  EXPECT_EQ(out->Text(), "to-out\n");
  EXPECT_EQ(err->Text(), "to-err\n");
}

TEST(ProcessTest, FanOutCopiesEveryWriteToEachWriter) {
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  // Both runs write through the same fan-out, so each capture collects both lines in order.
  auto fan = std::make_shared<FanOut>(std::vector<std::shared_ptr<Writer>>{a, b});
  Command one = Cmd("echo", {"one"});
  one.out = Stream::To(fan);
  Command two = Cmd("echo", {"two"});
  two.out = Stream::To(fan);
  ASSERT_TRUE(process::Run(one));
  ASSERT_TRUE(process::Run(two));
  EXPECT_EQ(a->Text(), "one\ntwo\n");
  EXPECT_EQ(b->Text(), "one\ntwo\n");
}

// The child exits 0, yet Run returns the writer's error.
TEST(ProcessTest, AFailingWriterIsReportedAfterTheChildSucceeded) {
  Command cmd = Cmd("sh", {"-c", "echo x; echo y"});
  cmd.out = Stream::To(std::make_shared<FailingWriter>());
  Status s = process::Run(cmd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
}

TEST(ProcessTest, StandardInputIsTheNullDeviceByDefault) {
  // cat would wait forever on an inherited terminal or pipe; on the null
  // device it sees end of file at once.
  auto [s, out] = RunCaptured(Cmd("cat", {}));
  ASSERT_TRUE(s);
  EXPECT_EQ(out, "");
}

TEST(ProcessTest, NullDeviceSwallowsOutput) {
  Command cmd = Cmd("sh", {"-c", "echo hidden; echo hidden >&2; exit 4"});
  // Discarded output does not hide the exit status, which is still reported as an error.
  cmd.out = Stream::Null();
  cmd.err = Stream::Null();
  Status s = process::Run(cmd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 4");
}

TEST(ProcessTest, RunsInTheGivenDirectory) {
  TempDir tmp;
  const std::string& dir = tmp.path();
  char real[PATH_MAX];
  // The temporary path may pass through symbolic links, and `pwd -P` prints the resolved path, so
  // the expected value is resolved too.
  ASSERT_TRUE(::realpath(dir.c_str(), real));
  Command cmd = Cmd("pwd", {"-P"});
  cmd.dir = dir;
  auto [s, out] = RunCaptured(cmd);
  ASSERT_TRUE(s);
  EXPECT_EQ(out, std::string(real) + "\n");
  // A relative program path is taken from that directory.
  WriteFile(dir + "/tool.sh", "#!/bin/sh\necho from tool\n", 0755);
  // The relative program path resolves against cmd.dir, not against the test's own directory.
  Command tool = Cmd("./tool.sh", {});
  tool.dir = dir;
  auto [s2, out2] = RunCaptured(tool);
  ASSERT_TRUE(s2) << s2.error().message();
  EXPECT_EQ(out2, "from tool\n");
}

TEST(ProcessTest, StartFailuresSayWhatWentWrong) {
  TempDir tmp;
  const std::string& dir = tmp.path();
  WriteFile(dir + "/plain", "not a program", 0644);
  struct Case {
    Command cmd;
    std::string error;
  };
  Command in_missing_dir = Cmd("true", {});
  in_missing_dir.dir = dir + "/nope";
  Command in_file = Cmd("true", {});
  in_file.dir = dir + "/plain";
  // Name lookups fail with an "exec:" prefix, start failures with "fork/exec" and the path, and
  // directory changes with "chdir" and the path. The system error texts are in lower case.
  const Case cases[] = {
      {Cmd("no-such-program-vesk", {}),
       "exec: \"no-such-program-vesk\": executable file not found in $PATH"},
      {Cmd("", {}), "exec: \"\": executable file not found in $PATH"},
      {Cmd(dir + "/missing", {}), "fork/exec " + dir + "/missing: no such file or directory"},
      {Cmd(dir + "/plain", {}), "fork/exec " + dir + "/plain: permission denied"},
      {in_missing_dir, "chdir " + dir + "/nope: no such file or directory"},
      {in_file, "chdir " + dir + "/plain: not a directory"},
  };
  for (const Case& c : cases) {
    auto p = Process::Start(c.cmd);
    ASSERT_FALSE(p) << c.cmd.program;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(ProcessTest, LookPathSkipsWhatCannotRunAndRefusesTheCurrentDirectory) {
  TempDir ta, tb;
  const std::string &a = ta.path(), &b = tb.path();
  // PATH lists `a` first, but its tool is not executable and dirtool is a directory. So tool
  // resolves to b's copy and dirtool is not found.
  WriteFile(a + "/tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  WriteFile(b + "/tool", "#!/bin/sh\n", 0755);
  ::mkdir((a + "/dirtool").c_str(), 0755);  // a directory: skipped
  {
    ScopedEnv p("PATH", a + ":" + b);
    auto found = LookPath("tool");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, b + "/tool");
    EXPECT_FALSE(LookPath("dirtool"));
  }
  // An empty entry means the current directory, whose programs are never run
  // by a bare name.
  char old_cwd[PATH_MAX];
  ASSERT_TRUE(::getcwd(old_cwd, sizeof old_cwd));
  // The test moves into `b`, where an executable tool exists. An empty PATH entry or "." would
  // find it there, yet the lookup refuses it.
  ASSERT_EQ(::chdir(b.c_str()), 0);
  for (const std::string& path : {std::string(":/nonexistent"), std::string(".")}) {
    ScopedEnv p("PATH", path);
    auto found = LookPath("tool");
    ASSERT_FALSE(found) << path;
    EXPECT_EQ(found.error().message(),
              "exec: \"tool\": cannot run executable found relative to current directory");
  }
  // The test process's working directory is restored for later tests.
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST(ProcessTest, SignalEndsAChildAndFailsOnceItIsReaped) {
  auto p = Process::Start(Cmd("sleep", {"30"}));
  ASSERT_TRUE(p);
  // Signal succeeds while the child runs. After Wait has reaped it, the same call fails.
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  Status s = (*p)->Wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "signal: terminated");
  Status again = (*p)->Signal(SIGTERM);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "os: process already finished");
}

TEST(ProcessTest, ANewProcessGroupIsLedByTheChild) {
  Command cmd = Cmd("sleep", {"30"});
  cmd.new_process_group = true;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p);
  pid_t pid = (*p)->Pid();
  // The child leads its own group, so its group id equals its pid and kill(-pid) reaches the whole
  // group.
  EXPECT_EQ(::getpgid(pid), pid);
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  EXPECT_EQ((*p)->Wait().error().message(), "signal: killed");
}

TEST(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor opened without close-on-exec, as a library might leave one.
  int fd = ::fcntl(1, F_DUPFD, 60);
  // F_DUPFD does not set close-on-exec, so the copy at 60 or above would be inherited unless Run
  // closes it.
  ASSERT_GE(fd, 60);
  auto [s, out] = RunCaptured(Cmd("sh", {"-c", "test -e /proc/self/fd/" + std::to_string(fd)}));
  ::close(fd);
  ASSERT_FALSE(s);
  // `test -e` exits 1 because the descriptor is absent in the child.
  EXPECT_EQ(s.error().message(), "exit status 1");
}

TEST(ProcessTest, ChildGetsTheDefaultBrokenPipeActionEvenWhenWeIgnoreIt) {
  // A shell keeps a signal ignored on entry ignored, so the kill would do
  // nothing if the child inherited our SIG_IGN.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  Status s = process::Run(Cmd("sh", {"-c", "kill -PIPE $$; exit 0"}));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(s);
  // The child died from SIGPIPE, so its disposition was the default and not the inherited ignore.
  EXPECT_EQ(s.error().message(), "signal: broken pipe");
}

}  // namespace
}  // namespace vesk::process
