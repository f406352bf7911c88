// The settings table seen from the command line: `config set` checks values,
// `config get` knows defaults, the VESK_ aliases, a relative data directory
// and the address handed to a controller.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/environment.h"
#include "support/golden.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "vornax/http_transporter.h"

namespace vesk::testing {
namespace {

// Whether `err` is exactly one log line, of `level` with `msg` after its time.
bool IsOnlyLogLine(const std::string& err, const std::string& level, const std::string& msg) {
  // The tail is what must follow the timestamp: level "fatal" and msg "x" give ` level=fatal
  // msg="x"\n`. The message goes in as given, so callers write embedded quotes already escaped as
  // \".
  const std::string tail = fmt::format(" level={} msg=\"{}\"\n", level, msg);
  // Exactly one newline pins the output to a single line. The size test must come first, because
  // with a shorter err the subtraction wraps and compare would throw instead of returning false.
  return std::count(err.begin(), err.end(), '\n') == 1 && err.size() >= tail.size() &&
         err.compare(err.size() - tail.size(), tail.size(), tail) == 0;
}

// Each test gets its own temporary directory, made into a project before the body runs, so a
// failed set can be checked against the untouched default file.
class SettingsChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case below compares against kDefaultSettingsFile, so init must succeed; ASSERT ends
    // the test at once if it does not.
    RunResult r = Vesk({"init"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Runs the executable in the project directory unless cwd is given; env entries from the caller
  // are applied last, on top of the cleared override variables.
  RunResult Vesk(const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> env = {},
                 const std::string& cwd = "") {
    RunOptions o;
    o.cwd = cwd.empty() ? dir_ : cwd;
    // These override variables are entered with no value so that a case only sees the ones it sets
    // itself. emplace is used here because the caller's entries are assigned afterwards.
    for (const char* name :
         {"BLACKBOARD.ADDR", "VESK_BLACKBOARD_ADDR", "SERVER.SIZE", "VESK_SERVER_SIZE", "SERVER",
          "BLACKBOARD", "SERVER.DATA-DIR", "VESK_SERVER_DATA_DIR"})
      o.env.emplace(name, std::nullopt);
    // Plain assignment replaces the empty entries made above; emplace would have kept them and
    // silently dropped the caller's value.
    for (auto& [k, v] : env) o.env[k] = v;
    return RunVesk(args, o);
  }
  // Reads the project's settings file to prove that a refused value left it exactly as init wrote
  // it.
  std::string File() { return ReadFile(dir_ + "/.vesk/config.yaml"); }

  TempDir tmp_;
  // dir_ is initialised from tmp_, so tmp_ must stay declared first: members are constructed in
  // declaration order.
  const std::string dir_ = tmp_.path();
};

TEST_F(SettingsChecksTest, SetRefusesAValueThatDoesNotSuitTheKey) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"server.size", "abc", "an integer"},
      {"server.size", "1.5", "an integer"},
      {"Server.Size", "true", "an integer"},
      {"output.disable", "maybe", "a boolean (true or false)"},
      {"output.disable", "2", "a boolean (true or false)"},
      {"server.metrics-interval", "soon", "a duration in seconds (a number, 0 or more)"},
      {"client.read-timeout", "-1", "a duration in seconds (a number, 0 or more)"},
      {"server.sync", "bogus", "one of normal, full"},
      {"server.backend", "Memory", "one of memory, sqlite, jetstream"},
      {"server.keep-history", "yes", "a boolean (true or false)"},
  };
  for (const Case& c : cases) {
    // "--" ends option parsing, so a value such as "-1" reaches the command as a value rather than
    // being taken for a flag.
    RunResult r = Vesk({"config", "set", "--", c.key, c.value});
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string key = c.key;
    // The message names the key in lower case, because keys fold case: "Server.Size" is reported
    // as server.size.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The quotes around the value appear as \" in the log line, so the expected text carries a
    // backslash before each quote.
    EXPECT_TRUE(IsOnlyLogLine(
        r.err, "fatal",
        "invalid value \\\"" + std::string(c.value) + "\\\" for " + key + ": want " + c.want))
        << r.err;
    // A refusal must not touch the file; every iteration compares against the same default
    // contents.
    EXPECT_EQ(File(), kDefaultSettingsFile);
  }
}

TEST_F(SettingsChecksTest, SetStoresAValueThatSuitsTheKey) {
  struct Case {
    const char* key;
    const char* value;
    const char* get;  // what `config get` prints afterwards
  } cases[] = {
      {"server.size", "100", "server.size: 100 (int)\n"},
      {"server.size", "0x10", "server.size: 0x10 (string)\n"},
      {"output.disable", "1", "output.disable: 1 (int)\n"},
      {"output.disable", "F", "output.disable: false (bool)\n"},
      {"server.metrics-interval", "0.5", "server.metrics-interval: 0.5 (string)\n"},
      {"client.read-timeout", "45", "client.read-timeout: 45 (int)\n"},
      {"server.sync", "full", "server.sync: full (string)\n"},
      {"blackboard.addr", "8080", "blackboard.addr: 8080 (int)\n"},
      {"server.data-dir", "", "server.data-dir:  (string)\n"},
  };
  for (const Case& c : cases) {
    // The cases show the stored type follows the text rather than the key: "0x10" stays a string,
    // "1" on a boolean key stays an int, and "F" becomes the bool false.
    RunResult r = Vesk({"config", "set", c.key, c.value});
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // get reports the stored value with its type in parentheses, which is how these cases tell an
    // int apart from a string.
    EXPECT_EQ(Vesk({"config", "get", c.key}).out, c.get);
  }
}

TEST_F(SettingsChecksTest, AnUnknownKeyIsSavedWithAWarningNamingTheNearestKey) {
  struct Case {
    const char* key;
    const char* nearest;
  } cases[] = {
      {"no-splsh", "no-splash"},
      {"server.sizes", "server.size"},
      {"blackbord.addr", "blackboard.addr"},
      {"client.read-timout", "client.read-timeout"},
  };
  for (const Case& c : cases) {
    // The same value 7 is used for every key, so the read-back below only has to change the key.
    RunResult r = Vesk({"config", "set", c.key, "7"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(IsOnlyLogLine(r.err, "warning",
                              std::string(c.key) + " is not a known setting (the nearest is " +
                                  c.nearest + "); saving it all the same"))
        << r.err;
    // The misspelt key is saved under its own name, not the nearest one, and reads back as an int.
    EXPECT_EQ(Vesk({"config", "get", c.key}).out, std::string(c.key) + ": 7 (int)\n");
  }
}

TEST_F(SettingsChecksTest, GetAnswersTheDefaultOfAKnownKeyTheFileLacks) {
  struct Case {
    const char* key;
    const char* out;
  } cases[] = {
      {"server.data-dir", "server.data-dir:  (string)\n"},
      {"client.read-timeout", "client.read-timeout: 30 (float64)\n"},
      {"server.max-post-bytes", "server.max-post-bytes: 16777216 (int64)\n"},
      {"server.keep-history", "server.keep-history: false (bool)\n"},
      {"Server.Backend", "Server.Backend: memory (string)\n"},
      {"server.size", "server.size: 8192 (int)\n"},  // the file's
  };
  for (const Case& c : cases) {
    RunResult r = Vesk({"config", "get", c.key});
    EXPECT_EQ(r.status, 0) << r.err;
    // The key is echoed as typed: "Server.Backend" prints in its original case, even though lookup
    // ignores case.
    EXPECT_EQ(r.out, c.out);
  }
  // A key that is neither in the file nor in the table fails with a fatal line rather than
  // printing an empty value.
  RunResult unknown = Vesk({"config", "get", "no.such.key"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(IsOnlyLogLine(unknown.err, "fatal", "not configured: no.such.key")) << unknown.err;
  // A section variable still hides its keys, defaults included.
  RunResult hidden = Vesk({"config", "get", "server.data-dir"}, {{"SERVER", "x"}});
  EXPECT_EQ(hidden.status, 1);
}

TEST_F(SettingsChecksTest, ExportableVariablesOverrideTheFileAndTheDottedOnesWin) {
  struct Case {
    std::optional<std::string> dotted, exportable;
    const char* out;
  } cases[] = {
      {std::nullopt, "h1:1", "blackboard.addr: h1:1 (string)\n"},
      {"h2:2", "h1:1", "blackboard.addr: h2:2 (string)\n"},
      {"", "h1:1", "blackboard.addr: h1:1 (string)\n"},
      {"h2:2", "", "blackboard.addr: h2:2 (string)\n"},
      {std::nullopt, "", "blackboard.addr: localhost:8080 (string)\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Vesk({"config", "get", "blackboard.addr"},
                       {{"BLACKBOARD.ADDR", c.dotted}, {"VESK_BLACKBOARD_ADDR", c.exportable}});
    // value_or("-") makes a failure show which of the two variables was absent.
    EXPECT_EQ(r.out, c.out) << c.dotted.value_or("-") << " " << c.exportable.value_or("-");
  }
  // The record the commands use reads them too.
  RunResult r = Vesk({"config", "get", "server.data-dir"}, {{"VESK_SERVER_DATA_DIR", "d"}});
  EXPECT_EQ(r.out, "server.data-dir: d (string)\n");
}

// Started from a sub-folder, a server with a relative data directory opens
// the project's, and says where.
TEST_F(SettingsChecksTest, ARelativeDataDirectoryIsTheProjectsFromAnySubFolder) {
  const std::string sub = dir_ + "/sub";
  // The sub-folder is where the server starts; the data directory must still land beside .vesk,
  // not in it.
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // A relative path, resolved against the project root rather than the working directory.
  ASSERT_EQ(Vesk({"config", "set", "server.data-dir", "data"}).status, 0);
  // The server gets a free port through BLACKBOARD.ADDR, so it never collides with another test or
  // the default address.
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  RunOptions o;
  o.cwd = sub;
  o.env["BLACKBOARD.ADDR"] = addr;
  std::unique_ptr<Child> server = StartVesk({"start", "server"}, o);
  auto bb = vornax::NewHTTPTransporter(addr);
  bool ready = false;
  // Polls at most 500 times at 20 ms (about ten seconds) and gives up early if the server exits,
  // so a crash fails fast.
  for (int i = 0; i < 500 && !ready && server->Running(); ++i) {
    // Ready means the Len() result converts to true, i.e. the server answered over HTTP.
    ready = static_cast<bool>(bb->Len());
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stop comes before the assertion, so a failed wait does not leave the server process running.
  server->Stop();
  ASSERT_TRUE(ready) << server->Err();
  // The log names the absolute path under the project root, dir_/data, not sub/data.
  EXPECT_NE(server->Err().find(
                fmt::format("level=info msg=\"keeping posts and objects in: {}/data\"\n", dir_)),
            std::string::npos)
      << server->Err();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/data"));
  // Nothing was created relative to the working directory.
  EXPECT_FALSE(std::filesystem::exists(sub + "/data"));
}

}  // namespace
}  // namespace vesk::testing
