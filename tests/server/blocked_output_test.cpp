// The server with its standard output and standard error connected to a socket
// and a pipe that nobody reads, as under a stalled service manager: every
// route keeps answering; what cannot be shown is dropped, never waited for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/net.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vesk::server {
namespace {

using testing::Conn;
using testing::Fetch;

// `vesk start server` in a project whose settings make every upload collect
// (a target of 0 GiB: one log line per upload), its output on the given
// descriptors.
class StalledServer {
 public:
  StalledServer(int out, int err) {
    const std::string project = dir_.path();
    port_ = testing::FreePort();
    RunInit(project);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("BLACKBOARD.ADDR=127.0.0.1:" + std::to_string(port_));
    env_strings.push_back("OBJECT-STORE.TARGET-GIB=0");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {VESK_BIN, "start", "server"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawn_file_actions_addchdir_np(&fa, project.c_str());
    const int rc = posix_spawn(&pid_, VESK_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (Fetch(port_, "GET", "/len").status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~StalledServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  static void RunInit(const std::string& project) {
    pid_t pid;
    std::vector<std::string> args = {VESK_BIN, "init"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, project.c_str());
    if (posix_spawn(&pid, VESK_BIN, &fa, nullptr, argv.data(), environ) == 0) {
      ::waitpid(pid, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
  }

  testing::TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST(BlockedOutputTest, EveryRouteAnswersWhileNobodyReadsTheOutput) {
  int out[2], err[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // Small buffers fill after a few rows and lines.
  int small = 4096;
  ::setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(out[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(err[1], F_SETPIPE_SZ, 4096);
  StalledServer server(out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_TRUE(server.running());

  Conn conn(server.port());
  // Rows for the socket, and "garbage collected" lines for the pipe, far more
  // than either holds.
  for (int i = 0; i < 1500; ++i) {
    auto w = conn.Do("POST", "/write", R"({"source":"s","tags":["t"]})");
    ASSERT_TRUE(w.has_value()) << "write " << i;
    ASSERT_EQ(w->status, 201);
    auto o = conn.Do("POST", "/obj", std::string(64, 'x'));
    ASSERT_TRUE(o.has_value()) << "upload " << i;
    ASSERT_EQ(o->status, 200);
  }
  for (const char* target : {"/healthz", "/static/local.css", "/len", "/read/1499"}) {
    auto r = conn.Do("GET", target);
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->status, 200) << target;
  }
  EXPECT_EQ(conn.Do("GET", "/len")->body, "1500");
  EXPECT_TRUE(server.running());
  ::close(out[0]);
  ::close(err[0]);
}

}  // namespace
}  // namespace vesk::server
