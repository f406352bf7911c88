/*
 * Implements the command tree: building commands and flags, rendering help and usage, and
 * dispatching a command line. Execute hands the arguments to a Dispatcher. The Dispatcher walks
 * down the tree by the leading non-flag words and parses the reached command's flags into their
 * bool or string targets. It then prints help, or runs the nearest persistent pre-run step and the
 * action. Flag lookup always goes through AllFlags, so local, own persistent, inherited and help
 * flags are accepted alike at any position.
 */
#include "cmd/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/edit_distance.h"
#include "base/text.h"

namespace vesk::cmd {
namespace {

std::optional<bool> ParseBool(const std::string& s) {
  // Only these six spellings of each value are accepted; "yes" or "on" yield nullopt.
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (s == t) return true;
  for (const char* f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

std::string Lower(std::string s) { return text::LowerASCII(std::move(s)); }

bool IsBool(const Flag& f) { return f.bool_target != nullptr; }

// "  -t, --toggle   help" lines, aligned.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : fmt::format("      --{}", f->name);
    if (!IsBool(*f)) left += " string";
    std::string right = f->help;
    if (!f->default_text.empty()) right += fmt::format(" (default \"{}\")", f->default_text);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) {
    // Columns are aligned to the widest left part plus three spaces; e.g. lefts of 10 and 14
    // characters get 7 and 3 spaces.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

std::vector<const Flag*> SortedByName(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return flags;
}

}  // namespace

Command::Command(std::string use, std::string short_help, std::string long_help, Action action)
    : use_(std::move(use)),
      short_(std::move(short_help)),
      long_(std::move(long_help)),
      action_(std::move(action)) {
  // Every command gets its own -h/--help flag, which sets help_requested_ on that command.
  help_flag_ = std::make_unique<Flag>();
  help_flag_->name = "help";
  help_flag_->shorthand = 'h';
  help_flag_->help = "help for " + Name();
  help_flag_->bool_target = &help_requested_;
}

Command& Command::Add(std::unique_ptr<Command> child) {
  // The parent link drives CommandPath and flag inheritance, so a command must be added to its
  // parent before its path or inherited flags are used.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddFlag(Flag flag) {
  // Flags are stored by value; pointers returned by AllFlags become invalid if more flags are
  // added to the same vector afterwards.
  local_flags_.push_back(std::move(flag));
  return *this;
}

Command& Command::AddPersistentFlag(Flag flag) {
  persistent_flags_.push_back(std::move(flag));
  return *this;
}

Command& Command::SetPersistentPreRun(Action pre_run) {
  pre_run_ = std::move(pre_run);
  return *this;
}

Command& Command::SetArgCompletions(std::vector<std::string> words) {
  arg_words_ = std::move(words);
  return *this;
}

// The name is the first word of the use string: "post [data]" gives "post".
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command* Command::FindChild(const std::string& name) const {
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Ancestors are walked from the nearest upward, so a parent's persistent flags come before the
  // root's.
  for (const Command* p = parent_; p; p = p->parent_)
    for (const Flag& f : p->persistent_flags_) out.push_back(&f);
  return out;
}

std::vector<const Flag*> Command::AllFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : local_flags_) out.push_back(&f);
  for (const Flag& f : persistent_flags_) out.push_back(&f);
  for (const Flag* f : InheritedFlags()) out.push_back(f);
  out.push_back(help_flag_.get());
  return out;
}

std::string Command::UsageText() const {
  std::string out = "Usage:";
  // A command without an action has no usage line of its own, only its sub-commands.
  if (Runnable()) {
    std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  std::vector<const Command*> subs;
  for (const auto& c : children_) subs.push_back(c.get());
  std::sort(subs.begin(), subs.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  if (!subs.empty()) {
    out += "\n  " + CommandPath() + " [command]";
    // The name column is at least 11 wide, widened to the longest sub-command name plus one.
    size_t pad = 11;
    for (const Command* c : subs) pad = std::max(pad, c->Name().size() + 1);
    out += "\n\nAvailable Commands:";
    for (const Command* c : subs) out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_);
  }
  std::vector<const Flag*> local;
  for (const Flag& f : local_flags_) local.push_back(&f);
  for (const Flag& f : persistent_flags_) local.push_back(&f);
  local.push_back(help_flag_.get());
  out += "\n\nFlags:\n" + FlagUsages(SortedByName(local));
  // FlagUsages ends each line with a newline; the last is dropped so the sections join with
  // exactly one blank line.
  out.pop_back();
  std::vector<const Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + FlagUsages(SortedByName(inherited));
    out.pop_back();
  }
  if (!subs.empty())
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  return out + "\n";
}

std::string Command::HelpText() const {
  std::string text = long_.empty() ? short_ : long_;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageText();
}

// Carries one dispatch: finds the command, parses its flags, runs it.
class Dispatcher {
 public:
  Dispatcher(Command& root, std::ostream& out, std::ostream& err)
      : root_(root), out_(out), err_(err) {}

  int Run(const Args& args) {
    Args rest = args;
    Command* cmd = Find(root_, rest);
    // Only at the root do leftover positional words count as a mistyped sub-command; deeper
    // commands take them as arguments.
    if (cmd == &root_) {
      Args positional = StripFlags(rest, *cmd);
      if (!positional.empty()) {
        err_ << "Error: unknown command \"" << positional[0] << "\" for \"" << root_.Name() << "\""
             << Suggestions(positional[0]) << "\n";
        err_ << "Run '" << root_.Name() << " --help' for usage.\n";
        return 1;
      }
    }
    Args positional;
    std::string error = ParseFlags(*cmd, rest, positional);
    if (!error.empty()) {
      err_ << "Error: " << error << "\n" << cmd->UsageText() << "\n";
      return 1;
    }
    // A command with no action prints its help and returns 0 even without --help.
    if (cmd->help_requested_ || !cmd->Runnable()) {
      out_ << cmd->HelpText();
      out_.flush();
      return 0;
    }
    // Only the nearest pre-run step runs, searched from the command itself upward; those of
    // further ancestors are skipped.
    for (Command* c = cmd; c; c = c->parent_) {
      if (c->pre_run_) {
        c->pre_run_(positional);
        break;
      }
    }
    out_.flush();
    // Output is flushed first because an action may end the process without returning.
    cmd->action_(positional);
    return 0;
  }

 private:
  static const Flag* Lookup(const Command& cmd, const std::string& name, char shorthand) {
    for (const Flag* f : cmd.AllFlags())
      if ((!name.empty() && f->name == name) || (shorthand && f->shorthand == shorthand)) return f;
    return nullptr;
  }

  // The positions of the arguments that are not flags or flag values, up to
  // "--".
  static std::vector<size_t> NonFlagPositions(const Args& args, const Command& cmd) {
    std::vector<size_t> out;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") break;
      // "--flag=value" carries its own value; a bare "--flag" that is unknown or not boolean is
      // taken to consume the next word.
      if (s.size() > 2 && s.rfind("--", 0) == 0 && s.find('=') == std::string::npos) {
        const Flag* f = Lookup(cmd, s.substr(2), 0);
        if (!f || !IsBool(*f)) ++i;  // "--flag value"
        continue;
      }
      if (s.size() == 2 && s[0] == '-' && s[1] != '-') {
        const Flag* f = Lookup(cmd, "", s[1]);
        if (!f || !IsBool(*f)) ++i;
        continue;
      }
      // Longer dash words are skipped without looking at the next word.
      if (!s.empty() && s[0] == '-') continue;
      out.push_back(i);
    }
    return out;
  }

  static Args StripFlags(const Args& args, const Command& cmd) {
    Args out;
    for (size_t i : NonFlagPositions(args, cmd)) out.push_back(args[i]);
    return out;
  }

  // Removes the sub-command's name where it stands, not an equal flag value
  // before it ("--addr read read 5").
  Command* Find(Command& cmd, Args& args) {
    // The sub-command name is removed so that what remains is parsed as the reached command's
    // flags and arguments; recursion stops at the first word that names no child.
    std::vector<size_t> names = NonFlagPositions(args, cmd);
    if (names.empty()) return &cmd;
    Command* next = cmd.FindChild(args[names[0]]);
    if (!next) return &cmd;
    args.erase(args.begin() + static_cast<long>(names[0]));
    return Find(*next, args);
  }

  std::string Suggestions(const std::string& typed) {
    std::string out;
    for (const auto& c : root_.Children()) {
      std::string name = c->Name();
      // A root child is suggested when it is within two edits of the typed word, ignoring ASCII
      // case, or when its name starts with the typed word.
      if (text::EditDistance(Lower(typed), Lower(name)) <= 2 || name.rfind(typed, 0) == 0)
        out += "\t" + name + "\n";
    }
    return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
  }

  static std::string SetValue(const Flag& f, const std::string& shown,
                              const std::optional<std::string>& value) {
    if (IsBool(f)) {
      if (!value) {
        *f.bool_target = true;
        return "";
      }
      auto b = ParseBool(*value);
      if (!b)
        return fmt::format(
            "invalid argument \"{}\" for \"{}\" flag: strconv.ParseBool: parsing \"{}\": "
            "invalid syntax",
            *value, shown, *value);
      *f.bool_target = *b;
      return "";
    }
    *f.string_target = *value;
    // The target is written before check runs, so a rejected value still stays in the target.
    if (f.check) {
      if (std::string e = f.check(*value); !e.empty())
        return fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", *value, shown, e);
    }
    return "";
  }

  std::string ParseFlags(Command& cmd, const Args& args, Args& positional) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        // Everything after "--" is positional, even words that look like flags.
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      if (a.size() > 2 && a.rfind("--", 0) == 0) {
        std::string body = a.substr(2);
        std::optional<std::string> value;
        if (size_t eq = body.find('='); eq != std::string::npos) {
          value = body.substr(eq + 1);
          body.resize(eq);
        }
        const Flag* f = Lookup(cmd, body, 0);
        if (!f) return "unknown flag: --" + body;
        if (!IsBool(*f) && !value) {
          if (i + 1 >= args.size()) return "flag needs an argument: --" + body;
          value = args[++i];
        }
        if (auto e = SetValue(*f, "--" + body, value); !e.empty()) return e;
        continue;
      }
      if (a.size() > 1 && a[0] == '-' && a != "--") {
        // A dash word is a cluster of shorthands. Boolean ones are set in turn. The first one that
        // takes a value uses the rest of the word, or the next argument when nothing is left. E.g.
        // "-vo out" sets -v and gives -o the value "out".
        for (size_t j = 1; j < a.size(); ++j) {
          char c = a[j];
          const Flag* f = Lookup(cmd, "", c);
          if (!f) return fmt::format("unknown shorthand flag: '{}' in {}", c, a);
          std::optional<std::string> value;
          std::string rest = a.substr(j + 1);
          if (IsBool(*f)) {
            // A boolean shorthand followed by "=" takes the rest as its value and ends the
            // cluster, as in "-v=false".
            if (!rest.empty() && rest[0] == '=') {
              value = rest.substr(1);
              j = a.size();
            }
          } else {
            if (!rest.empty()) {
              value = rest[0] == '=' ? rest.substr(1) : rest;
            } else if (i + 1 < args.size()) {
              value = args[++i];
            } else {
              return fmt::format("flag needs an argument: '{}' in -{}", c, c);
            }
            j = a.size();
          }
          if (auto e = SetValue(*f, fmt::format("-{}, --{}", c, f->name), value); !e.empty())
            return e;
        }
        continue;
      }
      // Plain words, including a lone "-", are positional.
      positional.push_back(a);
    }
    return "";
  }

  Command& root_;
  std::ostream& out_;
  std::ostream& err_;
};

int Command::Execute(const Args& args, std::ostream& out, std::ostream& err) {
  Dispatcher d(*this, out, err);
  return d.Run(args);
}

}  // namespace vesk::cmd
