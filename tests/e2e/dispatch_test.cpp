// How the command line is dispatched, observed on the real executable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace vesk::testing {
namespace {

// Every run uses a fresh temporary directory as its working directory, so no project settings are
// found.
class DispatchTest : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = dir_;  // outside any project
    return RunVesk(args, o);
  }
  TempDir tmp_;
  // Declared after tmp_, so tmp_ is already constructed when its path is taken.
  const std::string dir_ = tmp_.path();
};

struct DispatchCase {
  std::vector<std::string> args;
  int status;
  std::string out_has;  // "" = no check
  std::string err_has;  // "" = standard error must be empty
};

// Each case checks the exact exit status. It also checks a substring of standard output when
// out_has is set, and that standard error is either empty or contains err_has.
TEST_F(DispatchTest, OutcomesOfTheCommandLine) {
  const std::string root_help = "vesk builds multi-agent systems";
  const std::string control_help = "One-shot client commands that act on a running blackboard";
  const DispatchCase cases[] = {
      {{}, 0, root_help, ""},
      {{"--toggle"}, 0, root_help, ""},
      {{"control"}, 0, control_help, ""},
      {{"control", "bogus"}, 0, control_help, ""},
      {{"control", "--user", "bob"}, 0, control_help, ""},
      {{"tests"}, 0, "Checks of a vesk installation", ""},
      {{"tests", "bogus"}, 0, "Checks of a vesk installation", ""},
      {{"bogus"}, 1, "", "unknown command \"bogus\" for \"vesk\""},
      {{"--version"}, 1, "", "unknown flag: --version"},
      {{"control", "hello", "--user", "bob"}, 1, "", "unknown flag: --user"},
      {{"start", "--quick"}, 1, "", "unknown flag: --quick"},
      {{"control", "download", "--meta=maybe"}, 1, "", "invalid argument \"maybe\""},
      {{"control", "read", "-1"}, 1, "", "unknown shorthand flag: '1' in -1"},
      {{"control", "post", "--data"}, 1, "", "flag needs an argument: --data"},
      {{"config", "bogus"}, 0, "config called\n", ""},
      {{"tests", "updown"}, 0, "TODO\n", ""},
      {{"version", "ignored"}, 0, "vesk cli version 1.1.0\n", ""},
      {{"help", "version"}, 0, "Print the version of this executable", ""},
      {{"control", "hello", "--help"}, 0, "Write a post tagged \"hello\"", ""},
      {{"control", "listenfor", "-h"}, 0, "\tmatching the given tags and print it to stdout", ""},
  };
  for (const DispatchCase& c : cases) {
    std::string line;
    // The arguments joined by spaces label any failure with the command line that caused it.
    for (const auto& a : c.args) line += a + " ";
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << line << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << line;
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << line << r.err;
    }
  }
}

// A flag's value that equals a sub-command's name stays the flag's value; the
// name that follows it is the sub-command.
TEST_F(DispatchTest, AFlagValueNamedLikeASubCommandIsNotTheSubCommand) {
  // With --addr given twice, the override message must name the later value. Standard output is
  // compared exactly here, not by substring.
  const DispatchCase cases[] = {
      {{"start", "--addr", "runner", "--addr", "127.0.0.1:1", "runner"},
       0,
       "runner called\n",
       "blackboard override: 127.0.0.1:1\""},
      {{"start", "--addr", "runner", "runner"},
       0,
       "runner called\n",
       "blackboard override: runner\""},
      {{"control", "--addr", "read", "--addr", "127.0.0.1:1", "read", "x"},
       1,
       "",
       "blackboard override: 127.0.0.1:1\""},
  };
  for (const DispatchCase& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    if (!c.out_has.empty()) {
      EXPECT_EQ(r.out, c.out_has) << line;
    }
    // Every case here has a non-empty err_has, so standard error is always searched.
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << line << r.err;
  }
}

TEST_F(DispatchTest, VersionPrintsExactlyOneLine) {
  RunResult r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vesk cli version 1.1.0\n");
}

// sh sends standard output to /dev/full, where every write fails with "no space left on device".
// VESK_BIN becomes sh's $0, and args is left unquoted, so "config keys --values" splits into
// separate words.
TEST_F(DispatchTest, UnwritableStandardOutputIsAFailure) {
  for (const char* args : {"version", "help", "config keys", "config keys --values"}) {
    RunOptions o;
    o.cwd = dir_;
    RunResult r =
        RunProgram({"sh", "-c", std::string("exec \"$0\" ") + args + " >/dev/full", VESK_BIN}, o);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("unable to write standard output: no space left on device"),
              std::string::npos)
        << args << ": " << r.err;
  }
}

TEST_F(DispatchTest, UnknownCommandSuggestsCloseNames) {
  RunResult r = Run({"confg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Did you mean this?\n\tconfig\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Run 'vesk --help' for usage."), std::string::npos);
}

// find gives npos for a missing name; npos compares above any position, so a missing earlier name
// fails the ordering checks.
TEST_F(DispatchTest, HelpListsSubCommandsAlphabeticallyAndInheritedFlags) {
  RunResult r = Run({"control", "post", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage:\n  vesk control post [TAG...] [flags]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--data string"), std::string::npos);
  EXPECT_NE(r.out.find("Global Flags:"), std::string::npos);
  EXPECT_NE(r.out.find("--addr string"), std::string::npos);

  RunResult root = Run({});
  size_t config = root.out.find("\n  config "), control = root.out.find("\n  control "),
         start = root.out.find("\n  start "), version = root.out.find("\n  version ");
  ASSERT_NE(version, std::string::npos);
  EXPECT_LT(config, control);
  EXPECT_LT(control, start);
  EXPECT_LT(start, version);
}

TEST_F(DispatchTest, StartRunnerRunsTheBootstrapThenItsAction) {
  RunResult r = Run({"start", "runner"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "runner called\n");
}

// The appended lines set COMP_WORDS and COMP_CWORD as bash completion would and call _vesk
// directly, echoing COMPREPLY: "po" after control must complete to post, and "st" to start. The
// other shells' scripts are only checked to mention control.
TEST_F(DispatchTest, CompletionScriptsLoadInBash) {
  RunResult script = Run({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  WriteFile(dir_ + "/complete.sh",
            script.out +
                "\nCOMP_WORDS=(vesk control po); COMP_CWORD=2; _vesk; echo \"${COMPREPLY[*]}\"\n"
                "COMP_WORDS=(vesk st); COMP_CWORD=1; _vesk; echo \"${COMPREPLY[*]}\"\n");
  RunResult bash = RunProgram({"bash", "--norc", dir_ + "/complete.sh"});
  EXPECT_EQ(bash.status, 0) << bash.err;
  EXPECT_EQ(bash.err, "");
  EXPECT_EQ(bash.out, "post\nstart\n");
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    RunResult r = Run({"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("control"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace vesk::testing
