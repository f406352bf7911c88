// Shell completion scripts, generated from the command tree: each script knows
// the sub-commands and flags of every command path.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace vesk::cmd {
namespace {

// One entry per command path, in the order Collect visits them; Collect leaves the short help of
// each sub-command empty.
struct Node {
  std::string path;                                       // "" for the root, else "control post"
  std::vector<std::pair<std::string, std::string>> subs;  // name, short help
  std::vector<std::string> flags;                         // --name and -x
  std::vector<std::string> args;                          // first positional argument
};

// Walks the tree depth first, parents before children, building each path from child names joined
// by single spaces, e.g. "" then "control" then "control post".
std::vector<Node> Collect(const Command& root) {
  std::vector<Node> out;
  std::function<void(const Command&, const std::string&)> walk = [&](const Command& c,
                                                                     const std::string& path) {
    Node n{path, {}, {}, c.ArgCompletions()};
    for (const auto& child : c.Children()) n.subs.emplace_back(child->Name(), "");
    for (const Flag* f : c.AllFlags()) {
      if (f->hidden) continue;
      n.flags.push_back("--" + f->name);
      if (f->shorthand) n.flags.push_back(std::string("-") + f->shorthand);
    }
    out.push_back(n);
    for (const auto& child : c.Children())
      walk(*child, path.empty() ? child->Name() : path + " " + child->Name());
  };
  walk(root, "");
  return out;
}

// Sub-command names first, then flags, joined by single spaces without a trailing one.
std::string Words(const Node& n) {
  std::string w;
  for (const auto& s : n.subs) w += s.first + " ";
  for (const auto& f : n.flags) w += f + " ";
  if (!w.empty()) w.pop_back();
  return w;
}

// Also the zsh script, through zsh's bashcompinit. Completes command names and
// flags along the path typed so far, and a command's argument words (setting
// keys after "config get") while no positional argument has been typed.
std::string Bash(const Command& root) {
  std::string name = root.Name();
  std::string known, words, args;
  // Collected over the whole tree rather than per command, so a value-taking flag of any command
  // makes the script skip the word after it wherever it appears.
  std::set<std::string> valued;  // flags that take the next word as their value
  std::function<void(const Command&)> walk = [&](const Command& c) {
    for (const Flag* f : c.AllFlags()) {
      if (f->bool_target) continue;
      valued.insert("--" + f->name);
      if (f->shorthand) valued.insert(std::string("-") + f->shorthand);
    }
    for (const auto& child : c.Children()) walk(*child);
  };
  walk(root);
  for (const Node& n : Collect(root)) {
    // Each path becomes a case arm; _known returns 0 for a path that exists, letting the script
    // tell sub-command words from positional arguments.
    known += fmt::format("    \"{}\") return 0 ;;\n", n.path);
    words += fmt::format("    \"{}\") echo \"{}\" ;;\n", n.path, Words(n));
    if (!n.args.empty())
      args += fmt::format("    \"{}\") echo \"{}\" ;;\n", n.path, fmt::join(n.args, " "));
  }
  // The fields are the program name, the three case bodies and the |-joined valued flags; doubled
  // braces are literal. The script scans the words before the cursor. It skips valued-flag values
  // and dash words, moves down the tree on words that extend a known path, and counts the rest as
  // positional. Argument words are offered only while that count is zero and the current word is
  // not a flag.
  return fmt::format(
      "# bash completion for {0}\n"
      "_{0}_known() {{\n  case \"$1\" in\n{1}  esac\n  return 1\n}}\n"
      "_{0}_words() {{\n  case \"$1\" in\n{2}  esac\n}}\n"
      "_{0}_args() {{\n  case \"$1\" in\n{3}  esac\n}}\n"
      "_{0}() {{\n"
      "  # zsh (bashcompinit) hands over arrays counted from 1: count from 0 as bash does.\n"
      "  [[ -n ${{ZSH_VERSION-}} ]] && setopt localoptions ksharrays\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"\" next i w nargs=0\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$w\" in {4}) i=$((i + 1)); continue ;; esac\n"
      "    [[ \"$w\" == -* ]] && continue\n"
      "    if [[ -z \"$path\" ]]; then next=\"$w\"; else next=\"$path $w\"; fi\n"
      "    if _{0}_known \"$next\"; then path=\"$next\"; else nargs=$((nargs + 1)); fi\n"
      "  done\n"
      "  local offer=\"$(_{0}_words \"$path\")\"\n"
      "  if [[ $nargs -eq 0 && \"$cur\" != -* ]]; then offer=\"$offer $(_{0}_args \"$path\")\"; "
      "fi\n"
      "  COMPREPLY=($(compgen -W \"$offer\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _{0} {0}\n",
      name, known, words, args, fmt::join(valued, "|"));
}

std::string Fish(const Command& root) {
  std::string name = root.Name();
  std::string out = fmt::format("# fish completion for {}\n", name);
  for (const Node& n : Collect(root)) {
    // Only the last word of the path is checked, through __fish_seen_subcommand_from, and only
    // sub-command names are offered, not flags or argument words.
    std::string cond = n.path.empty()
                           ? "__fish_use_subcommand"
                           : "__fish_seen_subcommand_from " + n.path.substr(n.path.rfind(' ') + 1);
    for (const auto& s : n.subs)
      out += fmt::format("complete -c {} -f -n '{}' -a '{}'\n", name, cond, s.first);
  }
  return out;
}

std::string PowerShell(const Command& root) {
  std::string name = root.Name();
  std::string table;
  // The table maps each path to its space-joined words; the root path is the empty key.
  for (const Node& n : Collect(root)) table += fmt::format("    '{}' = '{}'\n", n.path, Words(n));
  // The script rebuilds the path from non-flag words other than the one being completed, extends
  // it only while the table knows it, and filters that path's words by prefix.
  return fmt::format(
      "# powershell completion for {0}\n"
      "${0}Words = @{{\n{1}}}\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n"
      "  param($wordToComplete, $commandAst, $cursorPosition)\n"
      "  $path = ''\n"
      "  foreach ($e in $commandAst.CommandElements | Select-Object -Skip 1) {{\n"
      "    $w = $e.ToString()\n"
      "    if ($w -eq $wordToComplete -or $w.StartsWith('-')) {{ continue }}\n"
      "    $next = if ($path) {{ \"$path $w\" }} else {{ $w }}\n"
      "    if ($${0}Words.ContainsKey($next)) {{ $path = $next }}\n"
      "  }}\n"
      "  $${0}Words[$path].Split(' ') | Where-Object {{ $_ -like \"$wordToComplete*\" }} |\n"
      "    ForEach-Object {{ [System.Management.Automation.CompletionResult]::new($_) }}\n"
      "}}\n",
      name, table);
}

}  // namespace

std::string CompletionScript(const Command& root, const std::string& shell) {
  if (shell == "bash") return Bash(root);
  // zsh gets the bash script behind a compdef header and bashcompinit, which lets zsh run bash
  // completion functions.
  if (shell == "zsh")
    return "#compdef " + root.Name() + "\nautoload -U +X bashcompinit && bashcompinit\n" +
           Bash(root);
  if (shell == "fish") return Fish(root);
  if (shell == "powershell") return PowerShell(root);
  // Any other shell name, including differently cased ones such as "Bash", yields an empty string.
  return "";
}

}  // namespace vesk::cmd
