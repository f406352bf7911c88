// `vesk start server` on the JetStream backend when its streams cannot be
// found or created, or NATS cannot be reached: the server must end on its own,
// with a fatal line that gives the stream and NATS's reason, and status 1 (as
// for a port in use), not wait for ever or past the backend's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster/nats_util.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace vesk::clustertest {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_NATS()                                                                 \
  if (NatsServerPath().empty()) {                                                      \
    GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it); the " \
                    "JetStream tests cannot run";                                      \
  }

// Nodes whose JetStream has a megabyte of room: far less than the objects
// stream's byte limit.
const char* const kNoRoom = "jetstream { max_file_store: 1MB, max_memory_store: 1MB }";

// Longest wait for the server to give up. Each case gives up at once or after
// a few seconds; the backend's time-out is 30 s, and a start that lasts that
// long (or hangs) fails here.
constexpr auto kGiveUpWithin = 25s;

struct Ending {
  bool ended = false;
  int status = -1;
  std::string output;  // standard error, then standard output
};

// Starts `vesk start server` in a fresh project on stream `stream` of the NATS
// servers at `urls`, and waits (at most kGiveUpWithin) for it to end.
Ending StartServer(const std::string& urls, const std::string& stream) {
  testing::TempDir project;
  Ending e;
  testing::RunResult init = testing::RunVesk({"init"}, testing::InDir(project.path()));
  if (init.status != 0) {
    ADD_FAILURE() << "vesk init: " << init.err;
    return e;
  }
  testing::RunOptions o = testing::InDir(project.path());
  o.env = {{"BLACKBOARD.ADDR", "127.0.0.1:" + std::to_string(FreePort())},
           {"SERVER.BACKEND", "jetstream"},
           {"SERVER.NATS-URL", urls},
           {"SERVER.STREAM", stream},
           {"OBJECT-STORE.TARGET-GIB", "1"}};
  auto server = testing::StartVesk({"start", "server"}, o);
  server->ReadUntil([](const std::string&) { return false; }, kGiveUpWithin);
  e.ended = !server->Running();
  if (e.ended) e.status = server->Wait();
  e.output = server->Err() + server->Out();
  return e;  // a server still running is stopped here
}

void ExpectFatal(const Ending& e, const std::vector<std::string>& parts) {
  ASSERT_TRUE(e.ended) << "still starting after " << kGiveUpWithin.count() << " s:\n" << e.output;
  EXPECT_EQ(e.status, 1) << e.output;
  EXPECT_NE(e.output.find("level=fatal"), std::string::npos) << e.output;
  for (const std::string& part : parts) {
    EXPECT_NE(e.output.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << e.output;
  }
}

TEST(StartFailureTest, ANatsServerWithoutJetStreamEndsTheServerWithTheReason) {
  REQUIRE_NATS();
  NatsCluster nats(1, {.jetstream = false, .config = ""});
  ASSERT_TRUE(nats.ok());
  ExpectFatal(StartServer(nats.URLs(), "nojs"),
              {"stream nojs: jetstream is not enabled on the nats server",
               "No responders available for request"});
}

TEST(StartFailureTest, AnAccountWithoutJetStreamEndsTheServerWithTheReason) {
  REQUIRE_NATS();
  NatsCluster nats(1, {.config = "accounts { A: { users: [ {user: a, password: a} ] } }\n"
                                 "no_auth_user: a"});
  ASSERT_TRUE(nats.ok());
  ExpectFatal(StartServer(nats.URLs(), "noacc"),
              {"stream noacc: JetStream not enabled for account"});
}

TEST(StartFailureTest, ASingleServerWithoutRoomForTheObjectsEndsTheServerWithTheReason) {
  REQUIRE_NATS();
  NatsCluster nats(1, {.config = kNoRoom});
  ASSERT_TRUE(nats.ok());
  ExpectFatal(StartServer(nats.URLs(), "tiny"),
              {"cannot create stream tiny-objects: insufficient storage resources available"});
}

TEST(StartFailureTest, AClusterWithoutRoomForTheObjectsEndsTheServerWithTheReason) {
  REQUIRE_NATS();
  NatsCluster nats(3, {.config = kNoRoom});
  ASSERT_TRUE(nats.ok());
  ExpectFatal(StartServer(nats.URLs(), "tinyc"),
              {"cannot create stream tinyc-objects: no suitable peers for placement",
               "insufficient storage"});
}

TEST(StartFailureTest, UnreachableNatsEndsTheServerWithTheReason) {
  const std::string closed = "nats://127.0.0.1:" + std::to_string(FreePort());
  ExpectFatal(StartServer(closed, "gone"), {"cannot connect to nats at " + closed});
}

}  // namespace
}  // namespace vesk::clustertest
