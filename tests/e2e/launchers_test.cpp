// The commands that start other programs: start mas, start monitor and
// tests integration, run as the real executable with stand-ins for python
// and micromamba on the search path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "support/child.h"
#include "support/environment.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace vesk::testing {
namespace {

// A turn on a fixed port: CTest runs test cases in parallel processes, and the
// cases that serve on the same fixed port take turns on a lock file. The turn
// ends with the object.
class PortTurn {
 public:
  explicit PortTurn(int port) {
    const auto lock = std::filesystem::temp_directory_path() /
                      ("vesk-test-port-" + std::to_string(port) + ".lock");
    fd_ = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortTurn() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;

 private:
  int fd_ = -1;
};

// Waits, within a generous bound, until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string LogLine(const std::string& level, const std::string& quoted_msg) {
  return "level=" + level + " msg=" + quoted_msg + "\n";
}

class MasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string python = RealPython3();
    if (python.empty()) GTEST_SKIP() << "no python3 on the search path";
    ASSERT_EQ(::symlink(python.c_str(), (bin_ + "/python").c_str()), 0);
    WriteFile(dir_ + "/exit3.py", "import sys\nsys.exit(3)\n");
    WriteFile(dir_ + "/args.py", "import json, sys\nprint(json.dumps(sys.argv[1:]))\n");
  }

  RunResult Mas(const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> all{"start", "mas"};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = dir_;
    o.env["PATH"] = path;
    return RunVesk(all, o);
  }

  TempDir dir_tmp_, bin_tmp_;
  const std::string dir_ = dir_tmp_.path(), bin_ = bin_tmp_.path();
};

TEST_F(MasTest, RunsTheControllerAndReportsHowItEnded) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> err_has;
  };
  const std::string done = LogLine("info", "\"mas mode (python controller) completed\"");
  const Case cases[] = {
      {{},
       1,
       "",
       {LogLine("fatal", "\"not enough arguments; must pass at least controller script name\"")}},
      {{"exit3.py"},
       1,
       "",
       {LogLine("info", "\"launching controller as python script: [exit3.py]\""),
        LogLine("info", "\"ensure you've given your agents a suitable environment!\""),
        LogLine("fatal", "\"controller failed:exit status 3\"")}},
      {{"args.py", "a b", "$HOME", "*"},
       0,
       "[\"a b\", \"$HOME\", \"*\"]\n",
       {LogLine("info", "\"launching controller as python script: [args.py a b $HOME *]\""), done}},
      {{"args.py", "--", "--verbose", "-x"},
       0,
       "[\"--verbose\", \"-x\"]\n",
       {LogLine("info", "\"launching controller as python script: [args.py --verbose -x]\""),
        done}},
      {{"args.py", "--verbose"}, 1, "", {"unknown flag: --verbose"}},
  };
  for (const Case& c : cases) {
    RunResult r = Mas(c.args, PathWith({bin_}));
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << label;
    for (const std::string& line : c.err_has) {
      EXPECT_NE(r.err.find(line), std::string::npos) << label << ": no " << line << "in\n" << r.err;
    }
    if (c.status != 0) {
      EXPECT_EQ(r.err.find("completed"), std::string::npos) << label;
    }
  }
}

// The controller's environment names the blackboard the command would use,
// unless it names one already.
TEST_F(MasTest, TheControllerIsToldTheBlackboardAddress) {
  WriteFile(dir_ + "/addr.py", "import os\nprint(os.environ.get('VESK_BLACKBOARD_ADDR'))\n");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string out;
  } cases[] = {
      {{"--addr", "h1:7", "addr.py"}, std::nullopt, "h1:7\n"},
      {{"--addr", "http://h1:7/", "addr.py"}, std::nullopt, "h1:7\n"},
      {{"addr.py"}, std::nullopt, "localhost:8080\n"},
      {{"addr.py"}, "", "localhost:8080\n"},
      {{"--addr", "h1:7", "addr.py"}, "h2:8", "h2:8\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> all{"start", "mas"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.cwd = dir_;
    o.env["PATH"] = PathWith({bin_});
    o.env["VESK_BLACKBOARD_ADDR"] = c.env;
    RunResult r = RunVesk(all, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
  // In a project, the address of its settings.
  ASSERT_EQ(RunVesk({"init"}, InDir(dir_)).status, 0);
  ASSERT_EQ(RunVesk({"config", "set", "blackboard.addr", "h3:9"}, InDir(dir_)).status, 0);
  RunOptions o;
  o.cwd = dir_;
  o.env["PATH"] = PathWith({bin_});
  o.env["VESK_BLACKBOARD_ADDR"] = std::nullopt;
  o.env["BLACKBOARD.ADDR"] = std::nullopt;
  RunResult r = RunVesk({"start", "mas", "addr.py"}, o);
  EXPECT_EQ(r.out, "h3:9\n") << r.err;
}

TEST_F(MasTest, MissingInterpreterIsAControllerFailure) {
  RunResult r = Mas({"args.py"}, dir_);  // a search path without python
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(LogLine(
                "fatal",
                "\"controller failed:exec: \\\"python\\\": executable file not found in $PATH\"")),
            std::string::npos)
      << r.err;
}

// tests integration against a local copy of the example project.
class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tests integration always serves on port 9999.
    if (!PortFree(9999))
      GTEST_SKIP() << "port 9999 is taken; tests integration always serves on it";
    if (!process::LookPath("git")) GTEST_SKIP() << "no git on the search path";
    if (RealPython3().empty()) GTEST_SKIP() << "no python3 on the search path";
    // git names the clone after the last part of the path: vesk-example.
    MakeExampleRepo();
    // Stands in for micromamba: checks that the environment file defines
    // smvesk, and runs the controller with the python of this machine.
    WriteFile(bin_ + "/micromamba",
              "#!/bin/sh\n"
              "case \"$1 $2 $3 $4\" in\n"
              "  'create -f env.yaml -y') exec grep -q '^name: smvesk$' env.yaml ;;\n"
              "  'run -n smvesk python') shift 4; exec python3 \"$@\" ;;\n"
              "esac\n"
              "echo \"micromamba stand-in: unexpected arguments: $*\" >&2\n"
              "exit 2\n",
              0755);
  }

  void MakeExampleRepo() {
    ASSERT_EQ(::mkdir(repo_.c_str(), 0755), 0);
    const std::string src = std::string(VESK_SOURCE_DIR) + "/examples/vesk-example/";
    for (const char* name : {"env.yaml", "controller.py", "config.yaml", "README.md"}) {
      std::ifstream in(src + name, std::ios::binary);
      ASSERT_TRUE(in) << src << name;
      std::string text((std::istreambuf_iterator<char>(in)), {});
      WriteFile(repo_ + "/" + name, text);
    }
    auto git = [&](std::vector<std::string> args) {
      process::Command c;
      c.program = "git";
      c.args = {"-c", "user.name=vesk test", "-c", "user.email=test@vesk.invalid"};
      c.args.insert(c.args.end(), args.begin(), args.end());
      c.dir = repo_;
      c.out = process::Stream::Null();
      Status s = process::Run(c);
      ASSERT_TRUE(s) << "git " << args[0] << ": " << s.error().message();
    };
    git({"init", "-q"});
    git({"add", "."});
    git({"commit", "-q", "-m", "example"});
  }

  PortTurn port_turn_{9999};
  TempDir work_tmp_, bin_tmp_, repo_tmp_;
  const std::string work_ = work_tmp_.path(), bin_ = bin_tmp_.path();
  const std::string repo_ = repo_tmp_ / "vesk-example";
};

TEST_F(IntegrationTest, RunsTheExampleOnceAndFailsAtTheCloneTheSecondTime) {
  ScopedEnv path("PATH", PathWith({bin_, VeskBinDir()}));
  ScopedEnv repo("VESK_EXAMPLE_REPO", repo_);
  {
    auto run = StartVesk({"tests", "integration"}, InDir(work_, true));
    ASSERT_EQ(run->Wait(), 0) << run->Out() << run->Err();
    std::string out = run->Out();
    // Every child's output reaches standard output: git's, the controller's
    // and the server's console rows.
    EXPECT_NE(out.find("Cloning into 'vesk-example'..."), std::string::npos) << out;
    EXPECT_NE(out.find("example-responder: heard 'what do agents share?'"), std::string::npos)
        << out;
    EXPECT_NE(out.find("example-asker: got 'a blackboard of posts'"), std::string::npos) << out;
    EXPECT_NE(out.find("example,question"), std::string::npos) << out;  // the server's row
    EXPECT_EQ(run->Err().find("level=fatal"), std::string::npos) << run->Err();
    EXPECT_TRUE(PortFree(9999));  // the run stopped its server itself
  }
  ASSERT_TRUE(PortFree(9999));

  auto again = StartVesk({"tests", "integration"}, InDir(work_, true));
  int status = again->Wait();
  EXPECT_TRUE(PortFree(9999));  // also when it fails
  EXPECT_EQ(status, 1);
  EXPECT_NE(again->Out().find("destination path 'vesk-example' already exists"), std::string::npos)
      << again->Out();
  EXPECT_NE(again->Err().find(LogLine("fatal", "\"exit status 128\"")), std::string::npos)
      << again->Err();
}

TEST_F(IntegrationTest, ClonesIntoTheFolderItUsesWhateverTheSourceIsCalled) {
  std::string other = repo_ + "-other-name";
  ASSERT_EQ(::rename(repo_.c_str(), other.c_str()), 0);
  ScopedEnv path("PATH", PathWith({bin_, VeskBinDir()}));
  ScopedEnv repo("VESK_EXAMPLE_REPO", other);
  auto run = StartVesk({"tests", "integration"}, InDir(work_, true));
  EXPECT_EQ(run->Wait(), 0) << run->Out() << run->Err();
  EXPECT_NE(run->Out().find("Cloning into 'vesk-example'..."), std::string::npos) << run->Out();
  EXPECT_TRUE(PortFree(9999));
}

// start monitor against its fixed port 8080.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PortFree(8080)) GTEST_SKIP() << "port 8080 is taken; start monitor always serves on it";
  }

  PortTurn port_turn_{8080};
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

const char kRestartLines[] =
    "received erase command\n"
    "sending sig term\n"
    "restarting bb...\n"
    "restarted\n";

TEST_F(MonitorTest, AnEraseCommandRestartsTheServerEmptyAndTheMonitorGoesOn) {
  ScopedEnv path("PATH", PathWith({VeskBinDir()}));
  auto monitor = StartVesk({"start", "monitor"}, InDir(dir_, true));
  agent::VeskAgentPtr client = agent::GetDefaultAgent("localhost:8080");
  client->SetName("launcher-test");
  auto post = [&](std::vector<std::string> tags) {
    Status s = client->Post(std::nullopt, std::nullopt, tags);
    ASSERT_TRUE(s) << s.error().message();
  };
  // The blackboard holds the monitor's announcement and nothing else.
  auto only_announcement = [&] {
    auto len = client->Len();
    ASSERT_TRUE(len) << len.error().message();
    ASSERT_EQ(*len, 1);
    auto hello = client->Read(0);
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ((*hello)->Source(), "blackboard-monitor");
    EXPECT_EQ((*hello)->Tags(), TagList({"hello"}));
  };
  // Gives up early once the monitor has ended: nothing will change then.
  auto settles = [&](const std::function<bool()>& done) {
    return Eventually([&] { return done() || !monitor->Running(); }) && done();
  };
  auto announced = [&] {
    auto len = client->Len();
    return len && *len >= 1;
  };

  ASSERT_TRUE(settles(announced)) << monitor->Err();
  only_announcement();

  // Not seen (no bb-for-testing), then seen and ignored (no erase), then obeyed.
  // The monitor takes posts in order, so by the restart the first two had
  // their turn: any action on them would show in the output.
  post({"bb-command", "erase"});
  post({"bb-for-testing", "bb-command"});
  post({"bb-for-testing", "bb-command", "erase"});
  ASSERT_TRUE(settles([&] { return monitor->Out().size() >= sizeof kRestartLines - 1; }))
      << monitor->Out() << monitor->Err();
  ASSERT_TRUE(settles(announced)) << monitor->Err();
  EXPECT_EQ(monitor->Out(), kRestartLines);
  only_announcement();

  // The monitor read posts 0 to 3 of the old server. The new one names
  // another board, so the monitor reads it from its oldest post: an erase
  // post at index 1, below where it had read, is obeyed.
  post({"bb-for-testing", "bb-command", "erase"});
  ASSERT_TRUE(settles([&] { return monitor->Out().size() >= 2 * (sizeof kRestartLines - 1); }))
      << monitor->Out() << monitor->Err();
  ASSERT_TRUE(settles(announced)) << monitor->Err();
  EXPECT_EQ(monitor->Out(), std::string(kRestartLines) + kRestartLines);
  only_announcement();
  EXPECT_TRUE(monitor->Running()) << monitor->Err();
  EXPECT_EQ(monitor->Err().find("level=fatal"), std::string::npos) << monitor->Err();
}

TEST_F(MonitorTest, TheMonitorsTokenProtectsItsChildServer) {
  // Every interface is reached: the token makes the child refuse strangers.
  const std::string token = "monitor-token-4e7f";
  ScopedEnv path("PATH", PathWith({VeskBinDir()}));
  RunOptions o = InDir(dir_, true);
  o.env["VESK_BLACKBOARD_TOKEN"] = token;
  auto monitor = StartVesk({"start", "monitor"}, o);
  const std::string bearer = "Authorization: Bearer " + token;
  // The monitor's own announcement goes in with the token.
  ASSERT_TRUE(Eventually([&] {
    testing::HttpReply r = testing::Fetch(8080, "GET", "/len", std::nullopt, {bearer});
    return r.status == 200 && r.body != "0";
  })) << monitor->Err();
  EXPECT_EQ(testing::Fetch(8080, "GET", "/len").status, 401);
  EXPECT_EQ(testing::Fetch(8080, "POST", "/write", R"({"source":"x"})").status, 401);
  EXPECT_TRUE(monitor->Running()) << monitor->Err();
  EXPECT_EQ(monitor->Err().find(token), std::string::npos);
}

TEST_F(MonitorTest, AServerThatCannotStartEndsTheMonitor) {
  // Something else holds port 8080: the child server cannot bind it.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  int one = 1;  // the previous test's connections may linger in TIME_WAIT
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 16), 0);
  ScopedEnv path("PATH", PathWith({VeskBinDir()}));
  auto monitor = StartVesk({"start", "monitor"}, InDir(dir_, true));
  EXPECT_TRUE(Eventually([&] { return !monitor->Running(); })) << monitor->Out() << monitor->Err();
  int status = monitor->Wait();
  ::close(taken);
  EXPECT_EQ(status, 1);
  EXPECT_NE(monitor->Err().find(LogLine("fatal", "\"unable to start blackboard: exit status 1\"")),
            std::string::npos)
      << monitor->Err();
  EXPECT_EQ(monitor->Out().find("restart"), std::string::npos) << monitor->Out();
}

TEST_F(MonitorTest, WithoutAServerProgramTheMonitorEndsAtOnce) {
  RunOptions o;
  o.cwd = dir_;
  o.env["PATH"] = dir_;  // no vesk on the search path
  RunResult r = RunVesk({"start", "monitor"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(LogLine("fatal",
                               "\"unable to start blackboard: exec: \\\"vesk\\\": executable file "
                               "not found in $PATH\"")),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vesk::testing
