// The command tree, defined as data: one row per command, one per flag.
#include "cmd/root.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "config/config.h"

namespace vesk::cmd {
namespace {

const char* const kL0 =
    "A longer description that spans multiple lines and likely contains\n"
    "examples and usage of using your command. For example:\n"
    "\n"
    "This text is a placeholder: a fuller description of this command,\n"
    "with examples of its use, will be written here as the command grows.\n"
    "Until then, see the usage below.";

const char* const kL1 = "Interact with configuration options.  (Experimental)\n\n";

const char* const kL2 =
    "set configuration parameters\n"
    "\n"
    "e.g.:\n"
    "\n"
    "$ vesk config set blackboard.addr bb.example.com:8080\n"
    "\n"
    "to see full config use \"vesk config show\"";

const char* const kL3 =
    "control agent will wait for the first message to arrive\n"
    "\tmatching the given tags and print it to stdout";

const char* const kL4 =
    "starts a python multi-agent controller.\n"
    "\n"
    "\tvesk start mas controller.py\n"
    "\n"
    "\tensure the runtime environment is correct for the controller.\n"
    "\n"
    "\tif agents do not provision their own environments, ensure\n"
    "\ta suitable environment for them as well.\n"
    "\n"
    "\tfuture work will add some standard controllers to the vesk\n"
    "\texecutable itself, so that simple systems need no script.";

const char* const kS1 = "run the server tests with an example agent";
const char* const kBrief = "A brief description of your command";

struct Row {
  const char* parent;  // path of the parent; "" for the root's children
  const char* use;
  const char* short_help;
  const char* long_help;
  Action action;
};

bool g_toggle = false;  // the root's --toggle, read by nothing

}  // namespace

bool ConfigKeysValues = false;

namespace {

void PrintHelpTopic(Command& root, const Args& args) {
  Command* c = &root;
  for (const std::string& a : args) {
    Command* next = c->FindChild(a);
    if (!next) {
      std::cout << "Unknown help topic [" << a << "]\n" << root.UsageText();
      return;
    }
    c = next;
  }
  std::cout << c->HelpText();
}

}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  CLIConfig& cli = CLIGlobals();
  auto root = std::make_unique<Command>(
      "vesk", "a (hopefully effective) paradigm for multi-agent, distributed computing");
  root->AddFlag({"toggle", 't', "Help message for toggle", &g_toggle, nullptr, ""});

  const Row rows[] = {
      {"", "config", "get and set local or global options", kL1, ConfigAction},
      {"config", "get", kBrief, kL0, ConfigGetAction},
      {"config", "keys", kBrief, kL0, ConfigKeysAction},
      {"config", "set", "set a configuration parameter", kL2, ConfigSetAction},
      {"config", "show", "show the current configuration", "", ConfigShowAction},
      {"", "control", "issue messages to the blackboard", "", nullptr},
      {"control", "download", kBrief, kL0, DownloadAction},
      {"control", "goodbye", "say goodbye to the blackboard", "", GoodbyeAction},
      {"control", "hello", "say hello to the blackboard", "", HelloAction},
      {"control", "listen", "listen to a blackboard", "", ListenAction},
      {"control", "listenfor [tag1] [tag2] ...", "listen for a message matching the provided tags",
       kL3, ListenforAction},
      {"control", "post", "write a post to the blackboard", "", PostAction},
      {"control", "read <post-idx>", "read the details of a specific post", "", ReadAction},
      {"", "init", kBrief, kL0, InitAction},
      {"", "start", "vesk's entrypoint into multi-agent applications", "", StartAction},
      {"start", "mas", "start a multi-agent system", kL4, MasAction},
      {"start", "monitor", "an agent to monitor a blackboard", "", MonitorAction},
      {"start", "runner", kBrief, kL0, RunnerAction},
      {"start", "server", "start a simple but compliant vornax server", "", ServerAction},
      {"", "tests", "tests for your vesk system", "", nullptr},
      {"tests", "integration", kS1, "", IntegrationAction},
      {"tests", "updown", "test uploads and downloads", "", UpdownAction},
      {"", "version", "show vesk cli tool version", "", VersionAction},
  };
  std::map<std::string, Command*> by_path{{"", root.get()}};
  for (const Row& r : rows) {
    Command* parent = by_path.at(r.parent);
    Command& c = parent->Add(std::make_unique<Command>(r.use, r.short_help, r.long_help, r.action));
    std::string path =
        std::string(r.parent).empty() ? c.Name() : std::string(r.parent) + " " + c.Name();
    by_path[path] = &c;
  }

  by_path["config keys"]->AddFlag(
      {"values", 'v', "Toggle show values", &ConfigKeysValues, nullptr, ""});
  Command& control = *by_path["control"];
  control.AddPersistentFlag(
      {"addr", 0, "override the global blackboard http address", nullptr, &cli.BBOverride, ""});
  control.AddPersistentFlag(
      {"quick", 0, "start quickly using default config", &cli.StartQuickly, nullptr, ""});
  control.AddFlag(
      {"user", 0, "override default control username", nullptr, &GLOBAL_control_user, ""});
  control.SetPersistentPreRun(SettingsBootstrap);
  by_path["control download"]->AddFlag(
      {"out", 0, "output file for downloaded data", nullptr, &cli.ControlOutfile, ""});
  by_path["control download"]->AddFlag(
      {"meta", 0, "download metadata instead of data", &cli.ControlMetaDownload, nullptr, ""});
  by_path["control post"]->AddFlag(
      {"metadata", 0, "metadata string to post", nullptr, &cli.ControlMetadata, ""});
  by_path["control post"]->AddFlag(
      {"data", 0, "data string to post", nullptr, &cli.ControlData, ""});
  Command& start = *by_path["start"];
  start.AddPersistentFlag(
      {"addr", 0, "override the global blackboard http address", nullptr, &cli.BBOverride, ""});
  start.SetPersistentPreRun(SettingsBootstrap);

  // The facility's own commands: help and shell completion.
  Command* root_ptr = root.get();
  root->Add(
      std::make_unique<Command>("help [command]", "Help about any command",
                                "Help provides help for any command in the application.\n"
                                "Simply type vesk help [path to command] for full details.",
                                [root_ptr](const Args& args) { PrintHelpTopic(*root_ptr, args); }));
  Command& completion = root->Add(std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for vesk for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script."));
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string sh = shell;
    completion.Add(std::make_unique<Command>(
        sh, "Generate the autocompletion script for " + sh,
        "Generate the autocompletion script for the " + sh +
            " shell.\n\n"
            "To load completions in your current shell session:\n\n\tsource <(vesk completion " +
            sh + ")",
        [root_ptr, sh](const Args&) { std::cout << CompletionScript(*root_ptr, sh); }));
  }
  return root;
}

namespace {
bool g_failed = false;
}  // namespace

void SetFailed() { g_failed = true; }
bool Failed() { return g_failed; }

int Execute(int argc, char** argv) {
  config::SetGlobals(config::DefaultConfig());
  CLIGlobals();
  auto root = NewRootCommand();
  log::SetLevel(log::Level::kDebug);
  Args args(argv + 1, argv + argc);
  int status = root->Execute(args, std::cout, std::cerr);
  // Output that never arrived is a failure the caller must see.
  errno = 0;
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::cout.fail()) {
    int err = errno;
    log::Fatal("unable to write standard output" + (err ? ": " + text::ErrnoText(err) : ""));
  }
  return status == 0 && Failed() ? 1 : status;
}

}  // namespace vesk::cmd
