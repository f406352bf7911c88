// The command tree, defined as data: one row per command, one per flag.
#include "cmd/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "cmd/actions.h"
#include "cmd/claim.h"
#include "cmd/cli_config.h"
#include "config/config.h"
#include "config/keys.h"

namespace vesk::cmd {
namespace {

// The long help texts of the rows below; kL1 goes to config, kL2 to config set, kL3 to control
// listenfor, kL4 to start mas, and kS1 is the short help of tests integration.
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

const char* const kMcp =
    "Serve the project's blackboard to an MCP client (an LLM agent's host) over\n"
    "standard input and output: JSON-RPC messages one per line, logs on standard\n"
    "error. The client starts it as a command; see docs/mcp.md.";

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

const char* const kConfigGet =
    "Print the value of the setting KEY of this project (found by walking up\n"
    "from the working directory to the folder holding .vesk/config.yaml), with\n"
    "its type; a known key that the file lacks prints its default. An\n"
    "environment variable named after the key (VESK_BLACKBOARD_ADDR, or the\n"
    "dotted BLACKBOARD.ADDR, which wins) takes precedence over the file.\n"
    "\n"
    "e.g.:\n"
    "\n"
    "$ vesk config get blackboard.addr\n"
    "\n"
    "\"vesk config keys\" lists the keys.";

const char* const kConfigKeys =
    "List the built-in setting keys (every setting vesk reads), one a line,\n"
    "in order; no settings file is read.\n"
    "With --values, each key is followed by its default.\n"
    "docs/settings.md describes them.";

const char* const kDownload =
    "Read the post INDEX from the blackboard, fetch its data payload (its\n"
    "metadata with --meta) through the payload's locator, and write the bytes\n"
    "to FILE, which is replaced whole (its links, owner and permission stay;\n"
    "a FILE that may not be written is refused). A failed read or fetch\n"
    "leaves FILE as it was.\n"
    "\n"
    "e.g.:\n"
    "\n"
    "$ vesk control download 3 --out payload.bin";

const char* const kClaim =
    "Wait for a post of work group GROUP and print it with its index, its\n"
    "delivery count and its claim token (the group hands it to no one else\n"
    "until the lease runs out). With TAGs, first make the group with them as\n"
    "its filter, reading from now on (nothing changes when it exists with the\n"
    "same settings). --lease S renews the claim to S seconds at once. With\n"
    "--json, print one compact JSON object and nothing else.\n"
    "\n"
    "e.g.:\n"
    "\n"
    "$ vesk control claim --group builders --lease 600 task";

const char* const kAck =
    "Acknowledge post INDEX of work group GROUP, claimed under TOKEN: it is\n"
    "done and never handed out again. A stale token (the lease ran out and the\n"
    "post went to another claimant) fails with status 1.";

const char* const kNack =
    "Release post INDEX of work group GROUP, claimed under TOKEN: it is handed\n"
    "out again at once, or becomes a dead letter after the group's max-deliver\n"
    "deliveries. A stale token fails with status 1.";

const char* const kRead =
    "Print each post INDEX, in the order given, as indented JSON followed by\n"
    "the locators its metadata and data arrived as; payloads are not fetched\n"
    "(see \"vesk control download\"). With --json, print one JSON array of the\n"
    "posts in their compact form and nothing else.";

const char* const kInit =
    "Make the working directory a vesk project: create .vesk/config.yaml\n"
    "holding the default settings. Commands run in this folder or below it\n"
    "then read their settings from that file (see \"vesk config\").";

const char* const kRunner =
    "Reserved for a runner of agents; for now it reads the settings as every\n"
    "start command does and prints \"runner called\".";

const char* const kRoot =
    "vesk builds multi-agent systems whose agents talk through a shared\n"
    "blackboard, an append-only log of posts served over HTTP. This one\n"
    "executable is the blackboard server (start server), the control commands\n"
    "that act on a running blackboard (control), the project settings tool\n"
    "(init, config) and the launchers (start mas, start monitor).";

const char* const kConfigShow =
    "Print every setting of this project as the settings file holds it, with\n"
    "the environment's overrides applied.";

const char* const kControl =
    "One-shot client commands that act on a running blackboard: say hello or\n"
    "goodbye, write a post, print posts, download a payload, follow the\n"
    "blackboard, or wait for a post with given tags. The blackboard is the\n"
    "project's blackboard.addr, or --addr, or localhost:8080.";

const char* const kGoodbye =
    "Write a post tagged \"goodbye\" from this host's control source\n"
    "(vesk-control-<host name>).";

const char* const kHello =
    "Write a post tagged \"hello\" from this host's control source\n"
    "(vesk-control-<host name>).";

const char* const kListen =
    "Print every post of the blackboard as a row of the console table, from\n"
    "index 0 on, then each new post as it arrives, until stopped. With --json,\n"
    "print each post as one line of compact JSON instead.";

const char* const kPost =
    "Write a post carrying the tags TAG..., with the payloads given by --data\n"
    "and --metadata (empty without them). The payloads go to the server's\n"
    "object store; the post carries their locators. With --json, print\n"
    "{\"index\":N}, the index the blackboard gave the post, and nothing else.\n"
    "\n"
    "e.g.:\n"
    "\n"
    "$ vesk control post --data hi tagA tagB";

const char* const kStart =
    "Start the long-running parts of a multi-agent system: the blackboard\n"
    "server, a monitored server, or a controller script.";

const char* const kServer =
    "Serve a blackboard on the project's blackboard.addr (or --addr, or\n"
    "localhost:8080) until stopped: the HTTP API, the object store, metrics\n"
    "(also for Prometheus), /healthz and the dashboard at /server. Every\n"
    "post written is printed as a row of the console table.";

const char* const kTests = "Checks of a vesk installation against running servers.";

const char* const kIntegration =
    "Clone the example project, start a blackboard server of its own on\n"
    "localhost:9999 and run the example's agents against it.";

const char* const kUpdown = "Reserved for a test of uploads and downloads; for now it prints TODO.";

const char* const kVersion = "Print the version of this executable: vesk cli version 1.1.0.";

const char* const kMonitor =
    "Start a blackboard server as a child process and watch it: a post tagged\n"
    "\"erase\" restarts the server with an empty blackboard.";

// One command of the tree. A row names its parent by path, and the loop below looks that path up
// in by_path, so a row must come after the row that makes its parent; a null action, as for
// control and tests, marks a command that only groups its children.
struct Row {
  const char* parent;  // path of the parent; "" for the root's children
  // The usage line, such as "get KEY"; the paths stored below come from the command's Name(), and
  // later lookups such as "config get" expect that to be its first word.
  const char* use;
  const char* short_help;
  const char* long_help;
  Action action;
};

bool g_toggle = false;    // the root's --toggle, read by nothing
std::string g_log_level;  // the root's --log-level, applied when parsed

// Sets the levelled logger's level from its name, in any case; an error text
// for a name that is none of the five.
std::string ApplyLogLevel(const std::string& given) {
  // Lowercased so that "INFO" or "Warning", from the flag or from VESK_LOG_LEVEL, match the table.
  const std::string name = text::LowerASCII(given);
  static const std::pair<const char*, log::Level> kLevels[] = {
      {"debug", log::Level::kDebug},     {"info", log::Level::kInfo},
      {"warning", log::Level::kWarning}, {"error", log::Level::kError},
      {"fatal", log::Level::kFatal},
  };
  // A match sets the level at once and returns the empty text, which both callers read as success;
  // on no match the level is left as it was.
  for (const auto& [text, level] : kLevels) {
    if (name == text) {
      log::SetLevel(level);
      return "";
    }
  }
  return "not a log level (debug, info, warning, error, fatal)";
}

// Whether the command line sets --log-level (before any "--").
bool LogLevelFlagGiven(const Args& args) {
  // Scans the raw arguments before any parsing: "vesk --log-level=info control read 3" gives true,
  // while "vesk control post -- --log-level" gives false because the scan stops at "--".
  for (const std::string& a : args) {
    if (a == "--") return false;
    // rfind with position 0 is a prefix test, so both "--log-level debug" and "--log-level=debug"
    // count.
    if (a == "--log-level" || a.rfind("--log-level=", 0) == 0) return true;
  }
  return false;
}

}  // namespace

// Flag targets read by the actions: --values and --markdown of config keys, and --json of the
// control commands that print.
bool ConfigKeysValues = false;
bool ConfigKeysMarkdown = false;
bool ControlJSON = false;

namespace {

// Walks the words after help as a path from the root; e.g. "vesk help control post" moves root to
// control to post and prints that command's help, while no words print the root's own help.
void PrintHelpTopic(Command& root, const Args& args) {
  Command* c = &root;
  for (const std::string& a : args) {
    Command* next = c->FindChild(a);
    if (!next) {
      // The first word that names no child ends the walk with the root's usage, whatever words
      // follow it.
      std::cout << "Unknown help topic [" << a << "]\n" << root.UsageText();
      return;
    }
    c = next;
  }
  std::cout << c->HelpText();
}

}  // namespace

// Each call builds a fresh tree, but every flag binds to a process-wide variable, so trees built
// twice share their flag targets.
std::unique_ptr<Command> NewRootCommand() {
  CLIConfig& cli = CLIGlobals();
  auto root = std::make_unique<Command>(
      "vesk", "a (hopefully effective) paradigm for multi-agent, distributed computing", kRoot);
  // Accepted for old scripts; it does nothing, so help does not show it.
  Flag toggle{"toggle", 't', "Help message for toggle", &g_toggle, nullptr, ""};
  // Still parsed, only left out of help and usage.
  toggle.hidden = true;
  root->AddFlag(std::move(toggle));
  Flag log_level{"log-level",
                 0,
                 "lowest level of the log lines written: debug, info, warning, error or fatal "
                 "(also VESK_LOG_LEVEL)",
                 nullptr,
                 &g_log_level,
                 ""};
  // The check runs when the flag is parsed, after Execute has applied VESK_LOG_LEVEL, so the
  // flag's level is the one that holds; a non-empty return is the flag's error text.
  log_level.check = [](const std::string& value) { return ApplyLogLevel(value); };
  root->AddPersistentFlag(std::move(log_level));

  // Within each parent the rows are in alphabetical order; across parents, a parent's row must
  // come before the rows of its children.
  const Row rows[] = {
      {"", "config", "get and set local or global options", kL1, ConfigAction},
      {"config", "get KEY", "print the value of one setting", kConfigGet, ConfigGetAction},
      {"config", "keys", "list the setting keys", kConfigKeys, ConfigKeysAction},
      {"config", "set KEY VALUE", "set a configuration parameter", kL2, ConfigSetAction},
      {"config", "show", "show the current configuration", kConfigShow, ConfigShowAction},
      {"", "control", "issue messages to the blackboard", kControl, nullptr},
      {"control", "ack GROUP INDEX TOKEN", "acknowledge a claimed post of a work group", kAck,
       AckAction},
      {"control", "claim --group GROUP [TAG...]", "claim a post of a work group", kClaim,
       ClaimAction},
      {"control", "download INDEX --out FILE", "save the payload of a post into a file", kDownload,
       DownloadAction},
      {"control", "goodbye", "say goodbye to the blackboard", kGoodbye, GoodbyeAction},
      {"control", "hello", "say hello to the blackboard", kHello, HelloAction},
      {"control", "listen", "listen to a blackboard", kListen, ListenAction},
      {"control", "listenfor [TAG...]", "listen for a message matching the provided tags", kL3,
       ListenforAction},
      {"control", "nack GROUP INDEX TOKEN", "release a claimed post of a work group", kNack,
       NackAction},
      {"control", "post [TAG...]", "write a post to the blackboard", kPost, PostAction},
      {"control", "read INDEX...", "read the details of a specific post", kRead, ReadAction},
      {"", "init", "make the working directory a vesk project", kInit, InitAction},
      {"", "mcp", "serve the blackboard to an MCP client on standard input and output", kMcp,
       McpAction},
      {"", "start", "vesk's entrypoint into multi-agent applications", kStart, StartAction},
      {"start", "mas SCRIPT [ARGS...]", "start a multi-agent system", kL4, MasAction},
      {"start", "monitor", "an agent to monitor a blackboard", kMonitor, MonitorAction},
      {"start", "runner", "reserved for a runner of agents (prints runner called)", kRunner,
       RunnerAction},
      {"start", "server", "start a simple but compliant vornax server", kServer, ServerAction},
      {"", "tests", "tests for your vesk system", kTests, nullptr},
      {"tests", "integration", kS1, kIntegration, IntegrationAction},
      {"tests", "updown", "test uploads and downloads", kUpdown, UpdownAction},
      {"", "version", "show vesk cli tool version", kVersion, VersionAction},
  };
  // Maps each command path ("" for the root) to its node; the nodes are owned by the tree, so
  // these pointers stay valid as long as root lives.
  std::map<std::string, Command*> by_path{{"", root.get()}};
  for (const Row& r : rows) {
    // at() throws std::out_of_range for a parent path that no earlier row stored.
    Command* parent = by_path.at(r.parent);
    Command& c = parent->Add(std::make_unique<Command>(r.use, r.short_help, r.long_help, r.action));
    // E.g. parent "control" and use "post [TAG...]" store "control post", while a child of the
    // root such as "config" is stored under its name alone.
    std::string path =
        std::string(r.parent).empty() ? c.Name() : std::string(r.parent) + " " + c.Name();
    by_path[path] = &c;
  }

  // Completion candidates for config get and config set: every built-in key, in the order
  // AllSettings gives.
  std::vector<std::string> keys;
  for (const config::KeyInfo& k : config::AllSettings()) keys.push_back(k.key);
  // operator[] here and below inserts a null pointer for a path that no row stored, so each
  // literal must match a stored path exactly.
  by_path["config get"]->SetArgCompletions(keys);
  by_path["config set"]->SetArgCompletions(keys);
  by_path["config keys"]->AddFlag(
      {"values", 'v', "Toggle show values", &ConfigKeysValues, nullptr, ""});
  // Writes docs/settings.md; for the developers, so help does not show it.
  Flag markdown{"markdown", 0, "print the settings page", &ConfigKeysMarkdown, nullptr, ""};
  markdown.hidden = true;
  by_path["config keys"]->AddFlag(std::move(markdown));
  // The blackboard address override and quick start are bound on control and reach the client
  // commands beneath it.
  Command& control = *by_path["control"];
  control.AddPersistentFlag(
      {"addr", 0, "override the global blackboard http address", nullptr, &cli.BBOverride, ""});
  control.AddPersistentFlag(
      {"quick", 0, "start quickly using default config", &cli.StartQuickly, nullptr, ""});
  control.AddFlag(
      {"user", 0, "override default control username", nullptr, &GLOBAL_control_user, ""});
  // The settings bootstrap is attached here, and below to mcp and start, so the project's settings
  // can replace the defaults in Globals() before those actions run; config and init are left
  // without it.
  control.SetPersistentPreRun(SettingsBootstrap);
  by_path["control download"]->AddFlag(
      {"out", 0, "output file for downloaded data", nullptr, &cli.ControlOutfile, ""});
  by_path["control download"]->AddFlag(
      {"meta", 0, "download metadata instead of data", &cli.ControlMetaDownload, nullptr, ""});
  by_path["control post"]->AddFlag(
      {"metadata", 0, "metadata string to post", nullptr, &cli.ControlMetadata, ""});
  by_path["control post"]->AddFlag(
      {"data", 0, "data string to post", nullptr, &cli.ControlData, ""});
  by_path["control claim"]->AddFlag(
      {"group", 0, "the work group to claim from", nullptr, &ClaimGroup, ""});
  by_path["control claim"]->AddFlag(
      {"lease", 0, "renew the claim to this many seconds at once", nullptr, &ClaimLease, ""});
  // One ControlJSON serves all of these; Execute dispatches one command per process, so no two of
  // them read it at once.
  for (const char* path : {"control read", "control listen", "control listenfor", "control claim",
                           "control ack", "control nack"}) {
    by_path[path]->AddFlag(
        {"json", 0, "print posts as compact JSON, nothing else", &ControlJSON, nullptr, ""});
  }
  Command& mcp = *by_path["mcp"];
  mcp.AddPersistentFlag(
      {"addr", 0, "override the global blackboard http address", nullptr, &cli.BBOverride, ""});
  mcp.SetPersistentPreRun(SettingsBootstrap);
  // control post gets its own --json, whose usage describes the index it prints, bound to the same
  // variable.
  by_path["control post"]->AddFlag(
      {"json", 0, "print the new post's index as JSON, nothing else", &ControlJSON, nullptr, ""});
  Command& start = *by_path["start"];
  // start shares the same address override target as control and mcp, so every path that talks to
  // or serves a blackboard honours --addr.
  start.AddPersistentFlag(
      {"addr", 0, "override the global blackboard http address", nullptr, &cli.BBOverride, ""});
  start.SetPersistentPreRun(SettingsBootstrap);
  // Read by the server action ahead of the server.data-dir setting; a non-empty value also turns
  // the default memory backend into sqlite.
  by_path["start server"]->AddFlag(
      {"data-dir", 0, "keep posts and objects in this directory (durable; default: memory only)",
       nullptr, &cli.ServerDataDir, ""});

  // The facility's own commands: help and shell completion.
  Command* root_ptr = root.get();
  // root_ptr stays valid inside the lambda because the help command is owned by the very tree it
  // points to.
  root->Add(
      std::make_unique<Command>("help [command]", "Help about any command",
                                "Help provides help for any command in the application.\n"
                                "Simply type vesk help [path to command] for full details.",
                                [root_ptr](const Args& args) { PrintHelpTopic(*root_ptr, args); }));
  // Has no action of its own; only its per-shell children print anything.
  Command& completion = root->Add(std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for vesk for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script."));
  // Each child captures its own copy of the shell name, so e.g. "vesk completion zsh" prints
  // CompletionScript(root, "zsh").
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
// Set by actions that go on after a failure, as read does for the other indices, so that the exit
// status still reports it.
bool g_failed = false;
}  // namespace

void SetFailed() { g_failed = true; }
bool Failed() { return g_failed; }

// Order matters: defaults are installed before the tree binds flags, the environment's log level
// before parsing lets --log-level override it, and output is checked after dispatch so a lost
// write still fails the process.
int Execute(int argc, char** argv) {
  // Defaults first, so that every action sees a full settings record even when no bootstrap
  // replaces it.
  config::SetGlobals(config::DefaultConfig());
  CLIGlobals();
  auto root = NewRootCommand();
  // Debug and above unless VESK_LOG_LEVEL names another level; --log-level,
  // applied while the flags are parsed, has the last word.
  log::SetLevel(log::Level::kDebug);
  Args args(argv + 1, argv + argc);
  // An empty VESK_LOG_LEVEL is treated like an absent one.
  if (const char* env = std::getenv("VESK_LOG_LEVEL"); env != nullptr && *env != '\0') {
    // An invalid variable matters only when no --log-level replaces it.
    if (std::string e = ApplyLogLevel(env); !e.empty() && !LogLevelFlagGiven(args)) {
      // Exits with status 1 before any command runs, e.g. for VESK_LOG_LEVEL=loud with no
      // --log-level on the line.
      std::cerr << "Error: invalid VESK_LOG_LEVEL \"" << env << "\": " << e << "\n";
      return 1;
    }
  }
  int status = root->Execute(args, std::cout, std::cerr);
  // Output that never arrived is a failure the caller must see.
  errno = 0;
  std::cout.flush();
  // Both the C stream and std::cout are checked, since actions write through either: fwrite in
  // post and read, std::cout in help and completion.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::cout.fail()) {
    // errno may still be zero when a stream failed without setting it; the fatal line then carries
    // no cause text.
    int err = errno;
    log::Fatal("unable to write standard output" + (err ? ": " + text::ErrnoText(err) : ""));
  }
  // A zero status with a recorded failure becomes 1, and a non-zero status from dispatch passes
  // through unchanged; e.g. read failing one of three indices exits with 1.
  return status == 0 && Failed() ? 1 : status;
}

}  // namespace vesk::cmd
