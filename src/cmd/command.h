// The command tree engine: commands with sub-commands, persistent and local
// flags, one persistent pre-run step per command, generated help and usage.
//
// Dispatch: walk down the tree by the leading non-flag arguments (exact names),
// parse the flags of the command reached (its own, the persistent ones of it and
// its ancestors, and -h/--help), then print help, or run the nearest persistent
// pre-run step and the action with the positional arguments. Help goes to
// standard output, dispatch errors and usage to standard error.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vesk::cmd {

using Args = std::vector<std::string>;
using Action = std::function<void(const Args&)>;

struct Flag {
  Flag() = default;
  Flag(std::string name, char shorthand, std::string help, bool* bool_target,
       std::string* string_target, std::string default_text)
      : name(std::move(name)),
        shorthand(shorthand),
        help(std::move(help)),
        bool_target(bool_target),
        string_target(string_target),
        default_text(std::move(default_text)) {}

  std::string name;
  char shorthand = 0;  // 0: none
  std::string help;
  bool* bool_target = nullptr;           // a boolean flag, or
  std::string* string_target = nullptr;  // a string flag
  std::string default_text;              // shown in help when not the zero value
  bool hidden = false;                   // parsed as usual, left out of help and completion
  // Called with a string flag's value once it is set; a non-empty result is
  // the dispatch error (exit status 1, with the usage).
  std::function<std::string(const std::string&)> check;
};

class Command {
 public:
  Command(std::string use, std::string short_help, std::string long_help = "",
          Action action = nullptr);

  Command& Add(std::unique_ptr<Command> child);
  Command& AddFlag(Flag flag);            // local
  Command& AddPersistentFlag(Flag flag);  // this command and all below it
  Command& SetPersistentPreRun(Action pre_run);
  // Words that shell completion offers for the first positional argument.
  Command& SetArgCompletions(std::vector<std::string> words);
  const std::vector<std::string>& ArgCompletions() const { return arg_words_; }

  std::string Name() const;
  const std::string& Use() const { return use_; }
  const std::string& ShortHelp() const { return short_; }
  const std::string& LongHelp() const { return long_; }
  std::string CommandPath() const;
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* FindChild(const std::string& name) const;
  bool Runnable() const { return static_cast<bool>(action_); }

  // Help text: long text (or short), then usage.
  std::string HelpText() const;
  std::string UsageText() const;

  // Every flag this command accepts: local, own persistent, inherited, help.
  std::vector<const Flag*> AllFlags() const;

  // Dispatches `args` (without the program name) from this command, which must
  // be the root. Returns the exit status: 0, or 1 after a dispatch error. Actions
  // that end the process do not return.
  int Execute(const Args& args, std::ostream& out, std::ostream& err);

 private:
  friend class Dispatcher;
  std::vector<const Flag*> InheritedFlags() const;

  std::string use_, short_, long_;
  Action action_;
  Action pre_run_;
  std::vector<Flag> local_flags_;
  std::vector<Flag> persistent_flags_;
  std::unique_ptr<Flag> help_flag_;
  bool help_requested_ = false;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::string> arg_words_;
  Command* parent_ = nullptr;
};

// The shell completion script for `shell` (bash, zsh, fish, powershell) over
// the tree rooted at `root`; empty for an unknown shell.
std::string CompletionScript(const Command& root, const std::string& shell);

}  // namespace vesk::cmd
