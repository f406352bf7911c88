// `vesk start server` as a process: its log lines, its console table, and its
// fatal lines when it cannot listen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/loopback_util.h"

namespace vesk::server {
namespace {

using servertest::CapturedFd;
using servertest::Fetch;
using ::testing::HasSubstr;

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The executable run with `args`, its standard output and error captured and
// standard input from /dev/null; killed when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args, std::string dir = "",
                 std::vector<std::string> env = {}) {
    args.insert(args.begin(), VESK_BIN);
    pid_ = fork();
    if (pid_ == 0) {
      if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
      for (auto& e : env) putenv(e.data());
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out_.fd(), 1);
      dup2(err_.fd(), 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, waiting at most `limit`; -1 if still running.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string Out() const { return out_.Text(); }
  std::string Err() const { return err_.Text(); }

 private:
  CapturedFd out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Waits until a server answers on `port`.
bool Answers(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (Fetch(port, "GET", "/len").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ServerActionTest, ServesAndPrintsOneRowPerPost) {
  uint16_t port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Child server({"start", "server", "--addr", addr});
  ASSERT_TRUE(Answers(port)) << server.Err();
  EXPECT_THAT(server.Err(), HasSubstr("msg=\"starting server on: " + addr + "\""));
  EXPECT_EQ(server.Out(), "");  // nothing before the first post
  for (const char* tag : {"hello", "bye"}) {
    auto r = Fetch(port, "POST", "/write",
                   std::string("{\"source\":\"vesk-control-host1\",\"tags\":[\"") + tag + "\"]}");
    ASSERT_EQ(r.status, 201);
  }
  std::string out = server.Out();
  std::string rule(80, '=');
  // Standard input is no terminal here, so nothing is cut.
  EXPECT_THAT(out, ::testing::StartsWith(rule + "\n" + HeaderRow() + "\n" + rule + "\n" +
                                         "00000000   vesk-control-host1   post "));
  EXPECT_THAT(out, HasSubstr(" hello replying-to: []  \n00000001   vesk-control-host1   post "));
  EXPECT_THAT(out, ::testing::EndsWith(" bye replying-to: []  \n"));
  EXPECT_EQ(server.Wait(std::chrono::milliseconds(0)), -1);  // still serving
}

TEST(ServerActionTest, FatalWhenTheAddressIsTaken) {
  servertest::TestServer taken;
  std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  Child server({"start", "server", "--addr", addr});
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_THAT(server.Err(), HasSubstr("starting server on: " + addr));
  EXPECT_THAT(server.Err(), HasSubstr("level=fatal msg=\"listen tcp " + addr +
                                      ": bind: address already in use\""));
}

TEST(ServerActionTest, FatalWhenTheAddressHasNoUsablePort) {
  Child server({"start", "server", "--addr", "127.0.0.1:no-such-service"});
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_THAT(server.Err(),
              HasSubstr("level=fatal msg=\"listen tcp 127.0.0.1:no-such-service: lookup"));
}

TEST(ServerActionTest, FatalForANegativeRingSizeBeforeListening) {
  char dir[] = "/tmp/vesk_server_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Child init({"init"}, dir);
  ASSERT_EQ(init.Wait(), 0) << init.Err();
  uint16_t port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Child server({"start", "server"}, dir, {"SERVER.SIZE=-1", "BLACKBOARD.ADDR=" + addr});
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_THAT(server.Err(), HasSubstr("starting server on: " + addr));
  EXPECT_THAT(server.Err(),
              HasSubstr("level=fatal msg=\"invalid ring size -1: it must not be negative\""));
  EXPECT_EQ(Fetch(port, "GET", "/len").status, 0);  // never listened
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace vesk::server
