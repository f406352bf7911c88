// `vesk start server` as a process: its log lines, its console table, and its
// fatal lines when it cannot listen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/terminal.h"
#include "support/blackboard_server.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace vesk::server {
namespace {

using testing::Child;
using testing::Fetch;
using testing::FreePort;
using ::testing::HasSubstr;
using testing::RunOptions;
using testing::StartVesk;

// The executable with `args`, run in `dir` with the variables `env` added.
std::unique_ptr<Child> Vesk(const std::vector<std::string>& args, const std::string& dir = "",
                            const std::map<std::string, std::string>& env = {}) {
  RunOptions options;
  options.cwd = dir;
  for (const auto& [name, value] : env) options.env[name] = value;
  return StartVesk(args, options);
}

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
  auto server = Vesk({"start", "server", "--addr", addr});
  ASSERT_TRUE(Answers(port)) << server->Err();
  EXPECT_THAT(server->Err(), HasSubstr("msg=\"starting server on: " + addr + "\""));
  EXPECT_EQ(server->Out(), "");  // nothing before the first post
  for (const char* tag : {"hello", "bye"}) {
    auto r = Fetch(port, "POST", "/write",
                   std::string("{\"source\":\"vesk-control-host1\",\"tags\":[\"") + tag + "\"]}");
    ASSERT_EQ(r.status, 201);
  }
  // The rows are written before the replies; the pipe from the child brings
  // them a moment later.
  std::string out = server->ReadUntil(
      [](const std::string& s) { return s.find(" bye replying-to: []") != std::string::npos; });
  std::string rule(80, '=');
  // Standard input is no terminal here, so nothing is cut.
  EXPECT_THAT(out, ::testing::StartsWith(rule + "\n" + HeaderRow() + "\n" + rule + "\n" +
                                         "00000000   vesk-control-host1   post "));
  EXPECT_THAT(out, HasSubstr(" hello replying-to: []  \n00000001   vesk-control-host1   post "));
  EXPECT_THAT(out, ::testing::EndsWith(" bye replying-to: []  \n"));
  EXPECT_TRUE(server->Running());  // still serving
}

TEST(ServerActionTest, FatalWhenTheAddressIsTaken) {
  testing::InProcessBlackboard taken;
  std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  auto server = Vesk({"start", "server", "--addr", addr});
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_THAT(server->Err(), HasSubstr("starting server on: " + addr));
  EXPECT_THAT(server->Err(), HasSubstr("level=fatal msg=\"listen tcp " + addr +
                                       ": bind: address already in use\""));
}

TEST(ServerActionTest, FatalWhenTheAddressHasNoUsablePort) {
  auto server = Vesk({"start", "server", "--addr", "127.0.0.1:no-such-service"});
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_THAT(server->Err(),
              HasSubstr("level=fatal msg=\"listen tcp 127.0.0.1:no-such-service: lookup"));
}

TEST(ServerActionTest, FatalForANegativeRingSizeBeforeListening) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  auto init = Vesk({"init"}, dir);
  ASSERT_EQ(init->Wait(), 0) << init->Err();
  uint16_t port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto server = Vesk({"start", "server"}, dir, {{"SERVER.SIZE", "-1"}, {"BLACKBOARD.ADDR", addr}});
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_THAT(server->Err(), HasSubstr("starting server on: " + addr));
  EXPECT_THAT(server->Err(),
              HasSubstr("level=fatal msg=\"invalid ring size -1: it must not be negative\""));
  EXPECT_EQ(Fetch(port, "GET", "/len").status, 0);  // never listened
}

}  // namespace
}  // namespace vesk::server
