// The help of the whole command tree, walked in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "config/keys.h"

namespace vesk::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every command of the tree with its path ("vesk control post").
std::vector<const Command*> AllCommands(const Command& root) {
  std::vector<const Command*> out;
  // walk is a std::function so that the lambda can call itself; it visits in pre-order, the root
  // first and each parent before its children.
  std::function<void(const Command&)> walk = [&](const Command& c) {
    out.push_back(&c);
    for (const auto& child : c.Children()) walk(*child);
  };
  walk(root);
  return out;
}

TEST(HelpTest, EveryCommandHasItsOwnDescriptions) {
  auto root = NewRootCommand();
  std::map<std::string, std::string> long_texts;  // long text -> the first command with it
  // The loop covers the root and every nested subcommand, so one command without help text fails
  // the test.
  for (const Command* c : AllCommands(*root)) {
    SCOPED_TRACE(c->CommandPath());
    EXPECT_FALSE(c->ShortHelp().empty());
    EXPECT_FALSE(c->LongHelp().empty());
    // A long text that only repeats the short one does not count as a description.
    EXPECT_NE(c->ShortHelp(), c->LongHelp());
    // emplace does not overwrite: for a repeated long text, fresh is false and it points at the
    // command that used the text first.
    auto [it, fresh] = long_texts.emplace(c->LongHelp(), c->CommandPath());
    EXPECT_TRUE(fresh) << "same long text as " << it->second;
    const std::string help = c->HelpText();
    // These phrases must not appear anywhere in the full help, flag descriptions included.
    for (const char* placeholder :
         {"A brief description of your command", "A longer description", "placeholder",
          "your command", "Help message for toggle", "TODO:"}) {
      EXPECT_THAT(help, Not(HasSubstr(placeholder)));
    }
  }
}

TEST(HelpTest, UsageLinesNameTheArguments) {
  auto root = NewRootCommand();
  struct Case {
    std::vector<std::string> path;
    std::string usage;
  } cases[] = {
      {{"config", "get"}, "vesk config get KEY [flags]"},
      {{"config", "set"}, "vesk config set KEY VALUE [flags]"},
      {{"config", "keys"}, "vesk config keys [flags]"},
      {{"control", "download"}, "vesk control download INDEX --out FILE [flags]"},
      {{"control", "read"}, "vesk control read INDEX... [flags]"},
      {{"control", "post"}, "vesk control post [TAG...] [flags]"},
      {{"control", "listenfor"}, "vesk control listenfor [TAG...] [flags]"},
      {{"start", "mas"}, "vesk start mas SCRIPT [ARGS...] [flags]"},
      {{"help"}, "vesk help [command] [flags]"},
  };
  for (const Case& c : cases) {
    const Command* cmd = root.get();
    // Descends by name from the root; the ASSERT on the final command catches a command that is
    // missing.
    for (const std::string& name : c.path) cmd = cmd->FindChild(name);
    ASSERT_NE(cmd, nullptr) << c.usage;
    // The "Usage:\n  " prefix and the trailing newline make the expected text match only as the
    // whole usage line.
    EXPECT_THAT(cmd->UsageText(), HasSubstr("Usage:\n  " + c.usage + "\n"));
  }
}

TEST(HelpTest, ToggleStillParsesButHelpAndCompletionHideIt) {
  auto root = NewRootCommand();
  // The hidden flag is looked for both in the root's help and in every shell's completion script.
  EXPECT_THAT(root->HelpText(), Not(HasSubstr("toggle")));
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    EXPECT_THAT(CompletionScript(*root, shell), Not(HasSubstr("toggle"))) << shell;
  }
  std::ostringstream out, err;
  // With only the flag given, the root prints its own help to out and exits 0, which shows that
  // the flag is still accepted.
  EXPECT_EQ(root->Execute({"--toggle"}, out, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_THAT(out.str(), HasSubstr("Available Commands:"));
  // The short form -t with an explicit =false value must parse as well.
  EXPECT_EQ(root->Execute({"-t=false"}, out, err), 0);
}

TEST(HelpTest, LogLevelIsAGlobalFlagOfEveryCommand) {
  auto root = NewRootCommand();
  for (const Command* c : AllCommands(*root)) {
    SCOPED_TRACE(c->CommandPath());
    // Each command's usage, nested ones included, must list the flag, so it has to be inherited
    // from the root.
    EXPECT_THAT(c->UsageText(), HasSubstr("--log-level string"));
  }
  std::ostringstream out, err;
  // A value that is not a log level ends the run with status 1, and the message lists the accepted
  // levels.
  EXPECT_EQ(root->Execute({"--log-level", "loud"}, out, err), 1);
  EXPECT_THAT(err.str(),
              HasSubstr("Error: invalid argument \"loud\" for \"--log-level\" flag: not a log "
                        "level (debug, info, warning, error, fatal)\n"));
}

TEST(HelpTest, SettingKeysAreOfferedAfterConfigGetAndSet) {
  auto root = NewRootCommand();
  std::vector<std::string> keys;
  for (const config::KeyInfo& k : config::AllSettings()) keys.push_back(k.key);
  EXPECT_GT(keys.size(), config::Keys().size());  // the keys `vesk init` does not write too
  // Completion offers every key of AllSettings, optional ones included, in the table's own order.
  EXPECT_EQ(root->FindChild("config")->FindChild("get")->ArgCompletions(), keys);
  EXPECT_EQ(root->FindChild("config")->FindChild("set")->ArgCompletions(), keys);
  // Only get and set take a key argument; show offers no completions.
  EXPECT_TRUE(root->FindChild("config")->FindChild("show")->ArgCompletions().empty());
}

}  // namespace
}  // namespace vesk::cmd
