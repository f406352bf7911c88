// Settings on the real executable: `vesk init`, `vesk config ...` and the
// settings bootstrap of `start` and `control`, in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/golden.h"
#include "support/temp_dir.h"

namespace vesk::testing {
namespace {

// Every setting of the table: the thirteen keys `vesk init` writes and those
// read when present.
const char* const kKeys =
    "blackboard.addr\n"
    "blackboard.audio\n"
    "blackboard.autorun\n"
    "blackboard.token\n"
    "client.ca-file\n"
    "client.connect-timeout\n"
    "client.read-timeout\n"
    "controller.shutdown-on-halt\n"
    "controller.type\n"
    "mcp.max-request-bytes\n"
    "mcp.max-sessions\n"
    "mcp.max-text-bytes\n"
    "mcp.session-idle-timeout\n"
    "no-splash\n"
    "object-store.gc\n"
    "object-store.target-gib\n"
    "output.disable\n"
    "output.file\n"
    "output.width\n"
    "server.backend\n"
    "server.body-timeout\n"
    "server.console-backlog\n"
    "server.data-dir\n"
    "server.head-timeout\n"
    "server.idle-timeout\n"
    "server.keep-history\n"
    "server.max-header-fields\n"
    "server.max-object-bytes\n"
    "server.max-post-bytes\n"
    "server.metrics-interval\n"
    "server.nats-ca-file\n"
    "server.nats-cert\n"
    "server.nats-creds\n"
    "server.nats-key\n"
    "server.nats-url\n"
    "server.replicas\n"
    "server.retain-posts\n"
    "server.size\n"
    "server.stream\n"
    "server.sync\n"
    "server.tls-cert\n"
    "server.tls-key\n"
    "server.token\n"
    "server.tokens\n";

// Same keys and order as kKeys, each padded to thirty columns, followed by "default: " and the
// built-in value; an empty default leaves nothing after the space.
const char* const kKeysWithValues =
    "blackboard.addr                default: localhost:8080\n"
    "blackboard.audio               default: false\n"
    "blackboard.autorun             default: false\n"
    "blackboard.token               default: \n"
    "client.ca-file                 default: \n"
    "client.connect-timeout         default: 5\n"
    "client.read-timeout            default: 30\n"
    "controller.shutdown-on-halt    default: false\n"
    "controller.type                default: naive\n"
    "mcp.max-request-bytes          default: 1048576\n"
    "mcp.max-sessions               default: 1000\n"
    "mcp.max-text-bytes             default: 65536\n"
    "mcp.session-idle-timeout       default: 3600\n"
    "no-splash                      default: false\n"
    "object-store.gc                default: 15\n"
    "object-store.target-gib        default: 16\n"
    "output.disable                 default: true\n"
    "output.file                    default: \n"
    "output.width                   default: 0\n"
    "server.backend                 default: memory\n"
    "server.body-timeout            default: 60\n"
    "server.console-backlog         default: 4096\n"
    "server.data-dir                default: \n"
    "server.head-timeout            default: 30\n"
    "server.idle-timeout            default: 300\n"
    "server.keep-history            default: false\n"
    "server.max-header-fields       default: 100\n"
    "server.max-object-bytes        default: 1073741824\n"
    "server.max-post-bytes          default: 16777216\n"
    "server.metrics-interval        default: 3600\n"
    "server.nats-ca-file            default: \n"
    "server.nats-cert               default: \n"
    "server.nats-creds              default: \n"
    "server.nats-key                default: \n"
    "server.nats-url                default: nats://127.0.0.1:4222\n"
    "server.replicas                default: 0\n"
    "server.retain-posts            default: 0\n"
    "server.size                    default: 8192\n"
    "server.stream                  default: vesk\n"
    "server.sync                    default: \n"
    "server.tls-cert                default: \n"
    "server.tls-key                 default: \n"
    "server.token                   default: \n"
    "server.tokens                  default: \n";

// What `config show` prints for a freshly initialised project: only the thirteen keys init writes,
// padded to thirty columns and sorted.
const char* const kShowDefaults =
    "blackboard.addr                localhost:8080\n"
    "blackboard.audio               false\n"
    "blackboard.autorun             false\n"
    "controller.shutdown-on-halt    false\n"
    "controller.type                naive\n"
    "no-splash                      false\n"
    "object-store.gc                15\n"
    "object-store.target-gib        16\n"
    "output.disable                 true\n"
    "output.file                    \n"
    "output.width                   0\n"
    "server.metrics-interval        3600\n"
    "server.size                    8192\n";

// The message printed by commands that need a project but find no .vesk folder upward from the
// working directory.
const char* const kNotAProject = "not a vesk project (or any of the parent directories): .vesk";

// The variables that override settings; the tests start without any of them.
const char* const kSettingsVariables[] = {"BLACKBOARD.ADDR",
                                          "BLACKBOARD.AUDIO",
                                          "BLACKBOARD.AUTORUN",
                                          "CONTROLLER.SHUTDOWN-ON-HALT",
                                          "CONTROLLER.TYPE",
                                          "NO-SPLASH",
                                          "OBJECT-STORE.GC",
                                          "OBJECT-STORE.TARGET-GIB",
                                          "OUTPUT.DISABLE",
                                          "OUTPUT.FILE",
                                          "OUTPUT.WIDTH",
                                          "SERVER.METRICS-INTERVAL",
                                          "SERVER.SIZE",
                                          "BLACKBOARD",
                                          "CONTROLLER",
                                          "OBJECT-STORE",
                                          "OUTPUT",
                                          "SERVER",
                                          "FOO",
                                          "FOO.BAR",
                                          "ODD.K"};

// Matches the plain logger's form: a "YYYY/MM/DD HH:MM:SS " stamp and then exactly the message and
// one newline, with nothing before or after.
bool MatchesPlainLine(const std::string& err, const std::string& message) {
  // Static, so the pattern is compiled once for all calls.
  static const std::regex prefix("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::smatch m;
  // The ^ anchor puts the match at position 0, so substr(m.length()) is everything after the
  // timestamp.
  return std::regex_search(err, m, prefix) && err.substr(m.length()) == message + "\n";
}

// The levelled logger's line when standard error is not a terminal.
std::string LogLine(const std::string& level, const std::string& msg) {
  // No timestamp part, so callers look for this line with find inside the larger stderr text.
  return "level=" + level + " msg=\"" + msg + "\"\n";
}

// Splits on newlines without keeping them: "a\nb\n" gives {"a", "b"}, and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Unlike SettingsChecksTest there is no init in SetUp, so tests can also run outside any project
// and call Init only when they need one.
class SettingsTest : public ::testing::Test {
 protected:
  // The working directory comes second here, before the environment, unlike the other fixture's
  // Vesk.
  RunResult Vesk(const std::vector<std::string>& args, const std::string& cwd = "",
                 std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions o;
    o.cwd = cwd.empty() ? dir_ : cwd;
    for (const char* name : kSettingsVariables) o.env.emplace(name, std::nullopt);
    for (auto& [k, v] : env) o.env[k] = v;
    return RunVesk(args, o);
  }
  // `vesk init` in `rel` (made first), expected to succeed.
  void Init(const std::string& rel = "") {
    // The mkdir result is ignored, so an empty rel (the existing temporary directory) or a folder
    // that already exists is fine.
    std::string d = rel.empty() ? dir_ : dir_ + "/" + rel;
    ::mkdir(d.c_str(), 0755);
    RunResult r = Vesk({"init"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // An unopened file inserts nothing, so a missing file reads as an empty string.
  std::string File(const std::string& rel = ".vesk/config.yaml") {
    std::ifstream in(dir_ + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(const std::string& text, const std::string& rel = ".vesk/config.yaml") {
    // The temporary stream truncates, writes and closes within this statement, so the file is
    // complete before the next run reads it.
    std::ofstream(dir_ + "/" + rel) << text;
  }
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(SettingsTest, InitWritesTheFileOfDefaults) {
  // The extra argument is accepted and has no effect.
  RunResult r = Vesk({"init", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Initialized empty vesk project in " + dir_ +
                       "/.vesk\nsee 'vesk config --help' for more info\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(File(), testing::kDefaultSettingsFile);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/.vesk/config.yaml").c_str(), &st), 0);
  // Group and other write bits are masked off on both sides, so a mode of 0644 or 0664 passes,
  // while 0600 fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644u & ~0022u);
}

TEST_F(SettingsTest, InitTwiceFailsAndLeavesTheProjectAlone) {
  Init();
  // A changed file, so the check below can see that a second init did not rewrite it.
  WriteFile("server:\n    size: 1\n");
  RunResult r = Vesk({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Init reports through the plain timestamped logger, not the levelled one the config commands
  // use.
  EXPECT_TRUE(
      MatchesPlainLine(r.err, "initialization failed: mkdir " + dir_ + "/.vesk: file exists"))
      << r.err;
  EXPECT_EQ(File(), "server:\n    size: 1\n");
}

TEST_F(SettingsTest, KeysListsTheBuiltInDefaultsOutsideAnyProject) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"config", "keys"}, kKeys},
      {{"config", "keys", "-v"}, kKeysWithValues},
      {{"config", "keys", "--values"}, kKeysWithValues},
  };
  for (const Case& c : cases) {
    // Neither the environment nor a file changes what it prints.
    RunResult r = Vesk(c.args, "", {{"SERVER.SIZE", "5"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  Init();
  // Inside a project with a changed value and an unknown key, the listing still shows only the
  // built-in table and its defaults.
  WriteFile("server:\n    size: 1\nfoo: 2\n");
  EXPECT_EQ(Vesk({"config", "keys", "-v"}).out, kKeysWithValues);
}

TEST_F(SettingsTest, ShowPrintsTheProjectsSettingsFromAnySubdirectory) {
  Init();
  ::mkdir((dir_ + "/sub").c_str(), 0755);
  ::mkdir((dir_ + "/sub/deeper").c_str(), 0755);
  // Run both from the root and from two levels down: the project is found by searching upward.
  for (const std::string& cwd : {dir_, dir_ + "/sub/deeper"}) {
    RunResult r = Vesk({"config", "show"}, cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kShowDefaults);
    EXPECT_EQ(r.err, "");
  }
  // An override variable changes what show prints for that key.
  RunResult r = Vesk({"config", "show"}, "", {{"OUTPUT.WIDTH", "120"}});
  EXPECT_NE(r.out.find("output.width                   120\n"), std::string::npos) << r.out;
}

TEST_F(SettingsTest, GetPrintsKeyValueAndType) {
  Init();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    const char* out;
  } cases[] = {
      {{"blackboard.addr"}, {}, "blackboard.addr: localhost:8080 (string)\n"},
      {{"server.metrics-interval"}, {}, "server.metrics-interval: 3600 (int)\n"},
      {{"Server.Size"}, {}, "Server.Size: 8192 (int)\n"},
      {{"output.disable", "extra"}, {}, "output.disable: true (bool)\n"},
      {{"output.file"}, {}, "output.file:  (string)\n"},
      {{"output.width"}, {{"OUTPUT.WIDTH", "120"}}, "output.width: 120 (string)\n"},
      {{"output.width"}, {{"OUTPUT.WIDTH", ""}}, "output.width: 0 (int)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"config", "get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The extra "extra" argument in one case shows that get ignores anything after the key.
    RunResult r = Vesk(args, "", c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SettingsTest, GetFailures) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string msg;
  } cases[] = {
      {{"no.such.key"}, {}, "not configured: no.such.key"},
      {{"server.size"}, {{"SERVER", "x"}}, "not configured: server.size"},
      {{"server"},
       {},
       "server is a section, not a key; its keys: server.metrics-interval, server.size"},
      {{}, {}, "usage: vesk config get KEY"},
  };
  Init();
  for (const Case& c : cases) {
    std::vector<std::string> args{"config", "get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Vesk(args, "", c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Searched with find, as other lines may come before the fatal one.
    EXPECT_NE(r.err.find(LogLine("fatal", c.msg)), std::string::npos) << r.err;
  }
}

TEST_F(SettingsTest, SetStoresTypedValuesAndSavesTheFile) {
  Init();
  struct Case {
    std::vector<std::string> set;  // KEY VALUE
    std::string get;               // what `config get KEY` then prints
    std::string file_has;          // a piece of the saved file
  } cases[] = {
      {{"server.size", "100"}, "server.size: 100 (int)\n", "    size: 100\n"},
      {{"server.size", "+7"}, "server.size: 7 (int)\n", "    size: 7\n"},
      {{"server.size", "007"}, "server.size: 7 (int)\n", "    size: 7\n"},
      {{"server.size", "-3"}, "server.size: -3 (int)\n", "    size: -3\n"},
      {{"output.disable", "t"}, "output.disable: true (bool)\n", "    disable: true\n"},
      {{"output.disable", "False"}, "output.disable: false (bool)\n", "    disable: false\n"},
      {{"output.disable", "1"}, "output.disable: 1 (int)\n", "    disable: 1\n"},
      {{"server.metrics-interval", "0.5"},
       "server.metrics-interval: 0.5 (string)\n",
       "    metrics-interval: \"0.5\"\n"},
      {{"output.file", "9223372036854775808"},
       "output.file: 9223372036854775808 (string)\n",
       "    file: \"9223372036854775808\"\n"},
      {{"Foo.Bar", "1"}, "Foo.Bar: 1 (int)\n", "foo:\n    bar: 1\n"},  // unknown: a warning
      {{"blackboard.addr", "host1:7000"},
       "blackboard.addr: host1:7000 (string)\n",
       "    addr: host1:7000\n"},
  };
  for (const Case& c : cases) {
    // "--" lets "-3" pass as a value, and the trailing "ignored" argument must not change
    // anything.
    RunResult r = Vesk({"config", "set", "--", c.set[0], c.set[1], "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Only the unknown key warns; known keys must produce no stderr at all.
    if (c.set[0] == "Foo.Bar") {
      EXPECT_NE(r.err.find("level=warning msg=\"Foo.Bar is not a known setting"), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    // The cases share one file and run in order, so each set of server.size replaces the last;
    // "+7" and "007" both store 7, while "0.5" and a number too large for int64 are kept as quoted
    // strings.
    EXPECT_EQ(Vesk({"config", "get", c.set[0]}).out, c.get);
    EXPECT_NE(File().find(c.file_has), std::string::npos) << File();
  }
  RunResult show = Vesk({"config", "show"});
  // The unknown key is shown in lower case and padded like the built-in ones.
  EXPECT_NE(show.out.find("\nfoo.bar                        1\n"), std::string::npos) << show.out;
}

TEST_F(SettingsTest, SetOnASectionReplacesIt) {
  Init();
  // Setting a section name to a plain value replaces the whole section.
  ASSERT_EQ(Vesk({"config", "set", "server", "5"}).status, 0);
  std::string file = File();
  EXPECT_NE(file.find("\nserver: 5\n"), std::string::npos) << file;
  // No "size" anywhere: the section's former keys are gone, not merged.
  EXPECT_EQ(file.find("size"), std::string::npos) << file;
  EXPECT_EQ(Vesk({"config", "get", "server"}).out, "server: 5 (int)\n");
}

TEST_F(SettingsTest, OddTextsReadBackAsTheSameText) {
  Init();
  // Texts that a YAML writer could read back as another type or shape: null and boolean words,
  // indicators, leading and trailing spaces, line breaks, the empty text, number and date forms,
  // and a long line.
  const std::vector<std::string> texts = {"null",
                                          "yes",
                                          "No",
                                          "on",
                                          "~",
                                          " lead",
                                          "trail ",
                                          "a: b",
                                          "a #b",
                                          "#x",
                                          "it's",
                                          "\"q\"",
                                          "line1\nline2",
                                          "two breaks\n\n",
                                          "\nfirst empty",
                                          "",
                                          "tab\there",
                                          "1:20",
                                          "2001-12-14",
                                          "0x1F",
                                          "0.5",
                                          "1e5",
                                          ".inf",
                                          "-",
                                          "- a",
                                          "[x]",
                                          "{y}",
                                          "*z",
                                          "caf\xc3\xa9",
                                          "cr\rlf",
                                          "a\\b",
                                          "%p",
                                          "@at",
                                          "`t",
                                          "!bang",
                                          "|pipe",
                                          ">gt",
                                          "---",
                                          std::string(1500, 'w')};
  for (const std::string& t : texts) {
    // "--" keeps "-" and "- a" from being taken for options; odd.k is an unknown key, so each set
    // warns and still saves.
    RunResult set = Vesk({"config", "set", "--", "odd.k", t});
    // ASSERT stops at the first text that cannot be saved, since the read-back would fail for the
    // same reason.
    ASSERT_EQ(set.status, 0) << "[" << t << "] " << set.err;
    RunResult get = Vesk({"config", "get", "odd.k"});
    // The file is printed on failure, so the quoting that was written can be seen.
    EXPECT_EQ(get.out, "odd.k: " + t + " (string)\n") << "[" << t << "]\n" << File();
  }
}

TEST_F(SettingsTest, QuotedTextsInTheFileSurviveASave) {
  Init();
  // Hand-written quoted scalars, one in single quotes, whose unquoted forms would read as a bool,
  // int, null, empty value or the word yes.
  WriteFile("odd:\n    a: \"true\"\n    b: \"8080\"\n    c: 'null'\n    d: \"\"\n    e: \"yes\"\n");
  // Setting an unrelated key forces the whole file to be rewritten.
  ASSERT_EQ(Vesk({"config", "set", "other", "x"}).status, 0);
  for (const auto& [key, text] :
       std::vector<std::pair<std::string, std::string>>{{"odd.a", "true"},
                                                        {"odd.b", "8080"},
                                                        {"odd.c", "null"},
                                                        {"odd.d", ""},
                                                        {"odd.e", "yes"}}) {
    EXPECT_EQ(Vesk({"config", "get", key}).out, key + ": " + text + " (string)\n") << File();
  }
  // After the save every such text is double-quoted, the single quotes included, so each still
  // reads back as a string.
  EXPECT_EQ(File(),
            "odd:\n    a: \"true\"\n    b: \"8080\"\n    c: \"null\"\n    d: \"\"\n    e: \"yes\"\n"
            "other: x\n");
}

TEST_F(SettingsTest, EveryKindOfValueInTheFileSurvivesASave) {
  Init();
  // Mixed-case keys, two-space indents and varied scalar forms, to see how they read and how a
  // save rewrites them.
  WriteFile(
      "Kinds:\n"
      "  Float: 0.5\n"
      "  whole: 3600.0\n"
      "  big: 1e6\n"
      "  tiny: 0.00001\n"
      "  inf: -.inf\n"
      "  u: 18446744073709551615\n"
      "  hex: 0x1F\n"
      "  yes: yes\n"
      "  on: True\n"
      "  date: 2001-12-14\n"
      "  text: |\n    two\n    lines\n"
      "  list: [a, 1, {k: v}]\n"
      "  none: ~\n");
  // The expected reads: 0x1F arrives as the int 31, "yes" as a string, "True" as a bool and the
  // date as a string, while the block scalar keeps its line breaks.
  const std::vector<std::pair<std::string, std::string>> gets = {
      {"kinds.float", "kinds.float: 0.5 (float64)\n"},
      {"kinds.whole", "kinds.whole: 3600 (float64)\n"},
      {"kinds.big", "kinds.big: 1e+06 (float64)\n"},
      {"kinds.tiny", "kinds.tiny: 1e-05 (float64)\n"},
      {"kinds.inf", "kinds.inf: -Inf (float64)\n"},
      {"kinds.u", "kinds.u: 18446744073709551615 (uint64)\n"},
      {"kinds.hex", "kinds.hex: 31 (int)\n"},
      {"kinds.yes", "kinds.yes: yes (string)\n"},
      {"kinds.on", "kinds.on: true (bool)\n"},
      {"kinds.date", "kinds.date: 2001-12-14 (string)\n"},
      {"kinds.text", "kinds.text: two\nlines\n (string)\n"},
      {"kinds.list", "kinds.list: [a 1 map[k:v]] ([]interface {})\n"},
  };
  for (const auto& [key, out] : gets) EXPECT_EQ(Vesk({"config", "get", key}).out, out);
  // A null value fails like a missing key.
  EXPECT_EQ(Vesk({"config", "get", "kinds.none"}).status, 1);

  // Setting an unrelated key forces a full rewrite of the file written above.
  ASSERT_EQ(Vesk({"config", "set", "other", "x"}).status, 0);
  // The saved file has lower-case keys in sorted order and four-space indents; the texts yes, on
  // and the date are quoted, and the null entry is gone.
  EXPECT_EQ(File(),
            "kinds:\n"
            "    big: 1e+06\n"
            "    date: \"2001-12-14\"\n"
            "    float: 0.5\n"
            "    hex: 31\n"
            "    inf: -.inf\n"
            "    list:\n"
            "        - a\n"
            "        - 1\n"
            "        -   k: v\n"
            "    \"on\": true\n"
            "    text: |\n"
            "        two\n"
            "        lines\n"
            "    tiny: 1e-05\n"
            "    u: 18446744073709551615\n"
            "    whole: 3600\n"
            "    \"yes\": \"yes\"\n"
            "other: x\n");
  // The saved file reads back as the same values (a whole float as an integer).
  for (const auto& [key, out] : gets) {
    // 3600.0 was written back as 3600, so it now reads as an int; every other value reads as
    // before.
    std::string want = key == "kinds.whole" ? "kinds.whole: 3600 (int)\n" : out;
    EXPECT_EQ(Vesk({"config", "get", key}).out, want);
  }
}

TEST_F(SettingsTest, SetUsageErrorsLeaveTheFileUntouched) {
  Init();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"config", "set"}, {"config", "set", "server.size"}}) {
    RunResult r = Vesk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(LogLine("fatal", "usage: vesk config set KEY VALUE")), std::string::npos)
        << r.err;
    EXPECT_EQ(File(), testing::kDefaultSettingsFile);
  }
  // A key with an empty segment between dots is refused before any write.
  RunResult r = Vesk({"config", "set", "a..b", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid key \\\"a..b\\\""), std::string::npos) << r.err;
  EXPECT_EQ(File(), testing::kDefaultSettingsFile);
}

TEST_F(SettingsTest, SetFailsWhenTheFileCannotBeWritten) {
  Init();
  // A file-size limit of zero makes the write itself fail, even for root.
  RunOptions o;
  o.cwd = dir_;
  for (const char* name : kSettingsVariables) o.env.emplace(name, std::nullopt);
  // ulimit -f 0 makes any write fail; trap '' XFSZ ignores the signal that would otherwise kill
  // the process, so the write returns "file too large" instead. VESK_BIN becomes $0 for exec.
  RunResult r = RunProgram(
      {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" config set server.size 1", VESK_BIN}, o);
  EXPECT_EQ(r.status, 1);
  std::string path = dir_ + "/.vesk/config.yaml";
  EXPECT_NE(r.err.find(LogLine("fatal", "set failed: write " + path + ": file too large")),
            std::string::npos)
      << r.err;
  // The old file stays whole, and no new file is left beside it.
  EXPECT_EQ(File(), testing::kDefaultSettingsFile);
  int entries = 0;
  // Counts what is left in .vesk: only config.yaml may remain, so a partly written new file must
  // not be left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/.vesk")) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

// `config set` respects the settings file: a read-only file is refused, a
// hard link stays one, and a read-only .vesk folder still lets a writable
// file be saved (in place).
TEST_F(SettingsTest, SetRespectsTheFilesPermissionAndLinks) {
  // Case table: a read-only file is refused with an open error, a hard link must keep its link
  // count, and a read-only folder must still allow the save.
  const std::string path = dir_ + "/.vesk/config.yaml";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int status;
    std::string fatal;  // "" = none
  } cases[] = {
      {"read-only file", [&] { ::chmod(path.c_str(), 0444); }, 1,
       "set failed: open " + path + ": permission denied"},
      {"hard link", [&] { ::link(path.c_str(), (dir_ + "/linked.yaml").c_str()); }, 0, ""},
      {"read-only folder", [&] { ::chmod((dir_ + "/.vesk").c_str(), 0555); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh project; the link from the hard-link case is removed too.
    std::filesystem::remove_all(dir_ + "/.vesk");
    std::filesystem::remove(dir_ + "/linked.yaml");
    Init();
    // The permission or link change is made only after init, on the file init wrote.
    c.prepare();
    struct stat before {};
    // The link count before the run is what the save must keep.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    RunResult r = Vesk({"config", "set", "server.size", "5"});
    ::chmod((dir_ + "/.vesk").c_str(), 0755);
    EXPECT_EQ(r.status, c.status) << r.err;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // An equal link count shows that the file was not replaced by a new one; a hard link therefore
    // still points at the saved contents.
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    if (c.fatal.empty()) {
      EXPECT_NE(File().find("size: 5\n"), std::string::npos) << File();
    } else {
      EXPECT_NE(r.err.find(LogLine("fatal", c.fatal)), std::string::npos) << r.err;
      // On refusal the file still holds the defaults.
      EXPECT_EQ(File(), testing::kDefaultSettingsFile);
    }
    if (before.st_nlink > 1) {
      // Only the hard-link case has a second name; both names must show the same saved contents.
      EXPECT_EQ(File("linked.yaml"), File());
    }
  }
}

TEST_F(SettingsTest, KeysFoldByUnicodesSimpleCaseMapping) {
  Init();
  const std::pair<std::string, std::string> cases[] = {
      {"u.\xc4\x8c", "u.\xc4\x8d"},          // Č č
      {"\xc5\x81", "\xc5\x82"},              // Ł ł
      {"w.\xef\xbc\xa1", "w.\xef\xbd\x81"},  // full-width Ａ ａ
      {"d.\xc4\xb0", "d.i"},                 // İ i: the simple mapping only
  };
  for (const auto& [set, get] : cases) {
    // Set with one case form and read with the other: lookup must fold both to the same key.
    ASSERT_EQ(Vesk({"config", "set", set, "1"}).status, 0) << set;
    RunResult r = Vesk({"config", "get", get});
    EXPECT_EQ(r.status, 0) << get << ": " << r.err;
    EXPECT_EQ(r.out, get + ": 1 (int)\n");
  }
}

TEST_F(SettingsTest, KeyWithAnEqualsSignNeverReadsTheEnvironment) {
  Init();
  // X=Y=secret is placed in the environment, so a key containing "=" that is turned into a
  // variable lookup could pick up the text after "X=".
  RunResult r = Vesk({"config", "get", "x=y"}, "", {{"X", "Y=secret"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(LogLine("fatal", "not configured: x=y")), std::string::npos) << r.err;
  // The variable's value must not appear anywhere in the output.
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

TEST_F(SettingsTest, ShowPadsKeysToThirtyCharacters) {
  Init();
  // The key is two characters long but six bytes in UTF-8.
  ASSERT_EQ(Vesk({"config", "set", "\xe4\xb8\xad\xe6\x96\x87", "1"}).status, 0);  // 中文
  RunResult r = Vesk({"config", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 28 spaces plus the two characters make 30 columns, so the padding counts characters, not
  // bytes.
  EXPECT_NE(r.out.find("\n\xe4\xb8\xad\xe6\x96\x87" + std::string(28, ' ') + " 1\n"),
            std::string::npos)
      << r.out;
}

TEST_F(SettingsTest, ControlCharactersOfAKeyAreEscapedInTheLog) {
  Init();
  // The key holds a two-byte control character between a and b.
  RunResult r = Vesk({"config", "get",
                      "a\xc2\x9b"
                      "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(LogLine("fatal", "not configured: a\\u009bb")), std::string::npos) << r.err;
  // The raw bytes must never reach stderr.
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
}

TEST_F(SettingsTest, CommandsOutsideAProjectFail) {
  // Each of these commands needs a project, and the temporary directory has none.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "get", "server.size"}, {"config", "set", "a", "b"}, {"config", "show"}}) {
    RunResult r = Vesk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(LogLine("fatal", kNotAProject)), std::string::npos) << r.err;
  }
}

TEST_F(SettingsTest, UnreadableSettingsFilesEndWithNoConfigFile) {
  // Files the settings reader must refuse: non-mappings, broken syntax, duplicate keys, a bad tag,
  // a self-referring alias, tab indents, and documents or keys alike but for case that a save
  // would drop.
  const std::vector<std::string> bad_files = {
      "- a\n- list\n", "just text\n", "a: [1\n", "a: b: c\n", "a: 1\na: 2\n", "x: !!int abc\n",
      "a: &x [*x]\n", "a:\n\tb: 1\n", "a: \"unterminated", "a: @x\n",
      // What a save would lose: a second document, one of two keys alike but for case.
      "a: 1\n---\nb: 2\n", "a: 1\nA: 2\n", "Server:\n  size: 1\nserver:\n  port: 2\n"};
  Init();
  for (const std::string& text : bad_files) {
    WriteFile(text);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"config", "get", "a"},
                                               {"config", "show"},
                                               {"config", "set", "a", "b"},
                                               {"start", "runner"}}) {
      // Each command, `start runner` included, must fail with the same plain line.
      RunResult r = Vesk(args);
      EXPECT_EQ(r.status, 1) << text;
      EXPECT_EQ(r.out, "") << text;
      EXPECT_TRUE(MatchesPlainLine(r.err, "no config file (is the project initialized?)"))
          << text << ": " << r.err;
    }
    // No command may rewrite a file it could not read.
    EXPECT_EQ(File(), text);
  }
}

TEST_F(SettingsTest, AFileNamedVeskMakesAProjectWithoutASettingsFile) {
  // A regular file named .vesk makes the directory count as a project with no settings file.
  WriteFile("not a directory", ".vesk");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "show"}, {"start", "runner"}, {"control", "read"}}) {
    RunResult r = Vesk(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(MatchesPlainLine(r.err, "no config file (is the project initialized?)")) << r.err;
  }
  // init fails as well, because mkdir meets the existing file.
  RunResult r = Vesk({"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      MatchesPlainLine(r.err, "initialization failed: mkdir " + dir_ + "/.vesk: file exists"))
      << r.err;
}

TEST_F(SettingsTest, ARemovedWorkingDirectoryGivesAClearError) {
  const std::string gone = dir_ + "/gone";
  const std::string wd_error = "getcwd: no such file or directory";
  struct Case {
    std::string command;
    int status;
    std::string err_has;
    std::string out;
  } cases[] = {
      {"init", 1, LogLine("fatal", "failed to get working dir (embedded system?): " + wd_error),
       ""},
      {"config show", 1, LogLine("fatal", "cannot determine the working directory: " + wd_error),
       ""},
      {"start runner", 0,
       LogLine("warning",
               "no configuration found: cannot determine the working directory: " + wd_error),
       "runner called\n"},
  };
  for (const Case& c : cases) {
    ::mkdir(gone.c_str(), 0755);
    RunOptions o;
    for (const char* name : kSettingsVariables) o.env.emplace(name, std::nullopt);
    // The shell enters the folder, removes it and execs the binary there; $3 is unquoted so
    // "config show" splits into two arguments.
    RunResult r = RunProgram({"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" $3", "sh", gone,
                              VESK_BIN, c.command},
                             o);
    // init and config show stop with fatal messages, while start runner falls back to defaults
    // with a warning and still runs.
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.command << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.command;
  }
}

// The five cases of the bootstrap, seen through commands that do nothing else.
TEST_F(SettingsTest, BootstrapCases) {
  // The three lines logged when no project is found and no address is given.
  const std::vector<std::string> no_project_lines = {
      LogLine("warning", std::string("no configuration found: ") + kNotAProject),
      LogLine("warning", "using default configuration"),
      LogLine("info", "to silence these warnings see `vesk init --help`")};
  // The single line logged when an address replaces the settings.
  auto override_line = [](const std::string& addr) {
    return LogLine("info", "using default configuration with blackboard override: " + addr);
  };
  ::mkdir((dir_ + "/outside").c_str(), 0755);
  // proj gets a broken file below; good keeps init's file.
  Init("proj");
  // The project's file is unreadable: whenever the bootstrap reads it, the
  // command fails, so a passing command proves that it was not read.
  std::ofstream(dir_ + "/proj/.vesk/config.yaml") << "- broken\n";
  Init("good");
  // outside is under dir_, which holds no .vesk, so searching upward from it finds no project.
  const std::string outside = dir_ + "/outside", proj = dir_ + "/proj", good = dir_ + "/good";

  struct Case {
    std::string cwd;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err_lines;  // suffixes of the lines, in order
    std::string out;
  } cases[] = {
      // --quick: defaults, nothing looked for, nothing logged, --addr ignored.
      {proj, {"control", "read", "--quick"}, 0, {}, ""},
      {proj, {"control", "--quick", "read", "--addr", "host1:7000"}, 0, {}, ""},
      {outside, {"control", "read", "--quick"}, 0, {}, ""},
      // No project, no address: two warnings and an info line.
      {outside, {"start", "runner"}, 0, no_project_lines, "runner called\n"},
      {outside, {"start"}, 0, no_project_lines, ""},
      {outside, {"start", "bogus"}, 0, no_project_lines, ""},
      {outside, {"control", "read"}, 0, no_project_lines, ""},
      {outside, {"start", "runner", "--addr="}, 0, no_project_lines, "runner called\n"},
      // No project, an address: one info line.
      {outside,
       {"start", "runner", "--addr", "host1:9000"},
       0,
       {override_line("host1:9000")},
       "runner called\n"},
      {outside,
       {"start", "--addr", ":9000", "runner"},
       0,
       {override_line(":9000")},
       "runner called\n"},
      // A project and an address: one info line, the file ignored.
      {proj,
       {"start", "runner", "--addr=host1:7000"},
       0,
       {override_line("host1:7000")},
       "runner called\n"},
      {proj, {"control", "read", "--addr", "host1:7000"}, 0, {override_line("host1:7000")}, ""},
      // A project, no address: the file is read, nothing logged.
      {good, {"start", "runner"}, 0, {}, "runner called\n"},
      {good, {"control", "read"}, 0, {}, ""},
      {proj, {"start", "runner"}, 1, {"no config file (is the project initialized?)\n"}, ""},
      // Commands without the bootstrap.
      {proj, {"control"}, 0, {}, ""},
      {proj, {"config", "keys"}, 0, {}, kKeys},
  };
  for (const Case& c : cases) {
    std::string line;
    // Joins the arguments to label failures.
    for (const auto& a : c.args) line += a + " ";
    RunResult r = Vesk(c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << line << r.err;
    std::vector<std::string> got = Lines(r.err);
    // ASSERT on the count keeps the loop below from indexing past either vector.
    ASSERT_EQ(got.size(), c.err_lines.size()) << line << r.err;
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = c.err_lines[i];
      std::string have = got[i] + "\n";
      // Suffix match: the expected text only has to end each line, so anything before it, such as
      // a timestamp, is allowed.
      EXPECT_TRUE(have.size() >= want.size() &&
                  have.compare(have.size() - want.size(), want.size(), want) == 0)
          << line << "\n have: " << have << " want: ..." << want;
    }
    // Only the bare `control` run is exempt from the output check; every other case's output is
    // compared.
    if (c.args.size() > 1 || c.args[0] != "control") {
      EXPECT_EQ(r.out, c.out) << line;
    }
  }
}

TEST_F(SettingsTest, BootstrapWarnsAboutValuesThatDoNotConvert) {
  Init();
  // Written by hand: `config set` refuses such a value.
  WriteFile("server:\n    size: abc\n");
  // A value that does not convert only warns; the runner still starts.
  RunResult r = Vesk({"start", "runner"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "runner called\n");
  // The key gets the zero value for its type.
  EXPECT_NE(
      r.err.find(LogLine(
          "warning", "setting server.size is not an integer: \\\"abc\\\"; using the zero value")),
      std::string::npos)
      << r.err;
  // With a valid override variable the file's bad value is never used, so nothing is logged.
  r = Vesk({"start", "runner"}, "", {{"SERVER.SIZE", "12"}});
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vesk::testing
