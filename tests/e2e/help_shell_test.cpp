// Help, completion and the log level, as a user meets them from the shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/environment.h"
#include "support/log_lines.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace vesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the completion script offers for the words typed so far (the last one
// being completed), sorted, one a line. bash calls the function as its
// `complete -F` does; zsh as its bashcompinit does, keeping the offers that
// start with the word typed, as zsh's own matching would.
std::string Complete(const std::string& shell, const std::string& script,
                     const std::string& words) {
  // Each call writes and runs its own script in a fresh temporary directory.
  TempDir tmp;
  const std::string file = tmp / "complete";
  RunResult r;
  // zsh arrays start at 1: t sets CURRENT to the number of words, while COMP_CWORD is the
  // zero-based index of the last word. compgen -F runs _vesk, and the loop keeps only the offers
  // that begin with the current word.
  if (shell == "zsh") {
    WriteFile(file, "autoload -U compinit && compinit -u\n" + script +
                        "\nt() { local -a words COMP_WORDS; words=(\"$@\"); CURRENT=$#\n"
                        "  COMP_WORDS=(\"${words[@]}\"); COMP_CWORD=$((CURRENT - 1))\n"
                        "  local cur=\"${words[CURRENT]}\" m\n"
                        "  for m in ${(f)\"$(compgen -F _vesk -- \"$cur\")\"}; do\n"
                        "    [[ \"$m\" == \"$cur\"* ]] && print -r -- \"$m\"\n"
                        "  done\n"
                        "  return 0\n"
                        "}\n"
                        "t " +
                        words + "\n");
    // -f skips the user's startup files, so only this script shapes completion.
    r = RunProgram({"zsh", "-f", file});
  } else {
    // In bash COMP_CWORD is the index of the last word, the one being completed.
    WriteFile(file, script + "\nCOMP_WORDS=(" + words +
                        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vesk\n"
                        "for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done\n");
    r = RunProgram({"bash", "--norc", file});
  }
  // A failing or noisy completion script fails the calling test through these expectations.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Sorting makes the comparison independent of the order in which the script offers words.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// zsh is checked only when it is installed. The skip comes after the bash cases have run, so their
// results still count.
TEST(HelpE2ETest, SettingKeysCompleteAfterConfigGetAndSet) {
  std::vector<std::string> shells = {"bash"};
  if (std::system("command -v zsh >/dev/null 2>&1") == 0) shells.push_back("zsh");
  for (const std::string& shell : shells) {
    SCOPED_TRACE(shell);
    RunResult script = RunVesk({"completion", shell});
    ASSERT_EQ(script.status, 0);
    struct Case {
      std::string words, offered;
    } cases[] = {
        {"vesk config get black",
         "blackboard.addr\nblackboard.audio\nblackboard.autorun\nblackboard.token\n"},
        {"vesk config set server.s", "server.size\nserver.stream\nserver.sync\n"},
        {"vesk config get client.",
         "client.ca-file\nclient.connect-timeout\nclient.read-timeout\n"},
        {"vesk config get server.size serv", ""},  // one key only
        {"vesk config get -", "--help\n--log-level\n-h\n"},
        {"vesk con", "config\ncontrol\n"},
        {"vesk config show serv", ""},
        {"vesk config se", "set\n"},
        {"vesk --log-level info config get object-store.t", "object-store.target-gib\n"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Complete(shell, script.out, c.words), c.offered) << c.words;
    }
  }
  if (shells.size() == 1) GTEST_SKIP() << "zsh not installed: only the bash script was run";
}

// Lines of the text log format on standard error, by level.
std::vector<std::string> Levels(const std::string& err) {
  std::vector<std::string> out;
  for (const LogLine& l : LogLines(err)) out.push_back(l.level);
  return out;
}

// Each case combines extra flags and a VESK_LOG_LEVEL value and checks whether the info and error
// lines appear. Levels match in any letter case.
TEST(HelpE2ETest, LogLevelFromFlagOrEnvironment) {
  // Hello against a port where nothing listens: an info line on the settings
  // used, then the error of the failed request.
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> env;
    bool info_shown, error_shown;
  } cases[] = {
      {{}, std::nullopt, true, true},
      {{"--log-level", "error"}, std::nullopt, false, true},
      {{"--log-level=fatal"}, std::nullopt, false, false},
      {{}, "warning", false, true},
      {{}, "fatal", false, false},
      {{"--log-level", "debug"}, "fatal", true, true},     // the flag has the last word
      {{"--log-level", "error"}, "verbose", false, true},  // even over an invalid variable
      {{"--log-level=Fatal"}, "verbose", false, false},
      {{"--log-level", "ERROR"}, std::nullopt, false, true},  // names in any case
      {{}, "Warning", false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"control", "hello", "--addr", addr};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOptions o;
    o.env["VESK_LOG_LEVEL"] = c.env;
    RunResult r = RunVesk(args, o);
    SCOPED_TRACE(r.err);
    // Every case expects status 1, whatever the log level hides.
    EXPECT_EQ(r.status, 1);  // nobody listens: hello fails
    std::vector<std::string> levels = Levels(r.err);
    auto has = [&](const char* l) {
      return std::find(levels.begin(), levels.end(), l) != levels.end();
    };
    EXPECT_EQ(has("info"), c.info_shown);
    EXPECT_EQ(has("error"), c.error_shown);
  }
}

// A bad flag value is refused by flag parsing; a bad environment value yields exactly the one
// error line compared below. Both print nothing on standard output.
TEST(HelpE2ETest, UnknownLogLevelIsRefused) {
  RunResult flag = RunVesk({"version", "--log-level", "verbose"});
  EXPECT_EQ(flag.status, 1);
  EXPECT_EQ(flag.out, "");
  EXPECT_THAT(flag.err, HasSubstr("invalid argument \"verbose\" for \"--log-level\" flag"));

  RunOptions o;
  o.env["VESK_LOG_LEVEL"] = "verbose";
  RunResult env = RunVesk({"version"}, o);
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.out, "");
  EXPECT_EQ(env.err,
            "Error: invalid VESK_LOG_LEVEL \"verbose\": not a log level (debug, info, warning, "
            "error, fatal)\n");
}

TEST(HelpE2ETest, ConfigKeysHelpSaysWhatItLists) {
  RunResult r = RunVesk({"config", "keys", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("built-in setting keys"));
  EXPECT_THAT(r.out, HasSubstr("With --values, each key is followed by its default"));
  EXPECT_THAT(r.out, Not(HasSubstr("of this project")));
}

// Depth-first walk over a stack of command paths; the empty path is the root command.
TEST(HelpE2ETest, HelpOfEveryCommandHoldsNoPlaceholder) {
  // The tree as `vesk help` shows it, walked through the listed sub-commands.
  std::vector<std::vector<std::string>> todo = {{}};
  int seen = 0;
  while (!todo.empty()) {
    std::vector<std::string> path = todo.back();
    todo.pop_back();
    std::vector<std::string> args = path;
    args.push_back("--help");
    RunResult r = RunVesk(args);
    ++seen;
    SCOPED_TRACE(::testing::PrintToString(path));
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, Not(HasSubstr("A brief description of your command")));
    EXPECT_THAT(r.out, Not(HasSubstr("placeholder")));
    EXPECT_THAT(r.out, Not(HasSubstr("toggle")));
    // A command without an "Available Commands:" block is a leaf, and the walk goes on to the next
    // path.
    size_t list = r.out.find("Available Commands:\n");
    if (list == std::string::npos) continue;
    // The block ends at the first blank line; its first line is the header, which the search for
    // '\n' skips.
    size_t end = r.out.find("\n\n", list);
    std::string block = r.out.substr(list, end - list);
    size_t at = block.find('\n');
    while (at != std::string::npos) {
      size_t next = block.find('\n', at + 1);
      std::string line = block.substr(at + 1, next == std::string::npos ? next : next - at - 1);
      // Each listed line is two spaces, the name, then a space, so the name runs from column 2 to
      // that space.
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      std::vector<std::string> child = path;
      child.push_back(name);
      todo.push_back(child);
      at = next;
    }
  }
  // At least 30 help pages must be visited, so a parse that finds no sub-commands cannot pass.
  EXPECT_GE(seen, 30);
}

}  // namespace
}  // namespace vesk::testing
