// What a client learns from the server beyond the posts: where a written post
// went (Location on 201) and which blackboard answered (Vesk-Board).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/board_id.h"
#include "server/http_api.h"
#include "server/sqlite_storage.h"
#include "server/terminal.h"
#include "support/blackboard_server.h"
#include "support/captured_fd.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vesk::server {
namespace {

using testing::Fetch;
using testing::HttpReply;
using testing::InProcessBlackboard;
using ::testing::MatchesRegex;

constexpr char kPost[] = R"({"source":"s","tags":["t"]})";

// A server over a SQLite storage in a directory of its own.
struct DurableBlackboard {
  explicit DurableBlackboard(int64_t ring_size) {
    BlackboardOptions options;
    options.ring_size = ring_size;
    options.console = std::make_shared<ConsoleTable>(console.fd());
    options.storage = *OpenSQLiteStorage({dir.path()});
    api = *NewHTTPBlackboard("127.0.0.1:0", options);
    server = std::move(*api->Start("127.0.0.1:0"));
  }
  ~DurableBlackboard() { server->Stop(); }
  uint16_t port() const { return server->Port(); }

  testing::TempDir dir;
  testing::CapturedFd console;
  std::shared_ptr<HttpAPI> api;
  std::unique_ptr<http::HttpServer> server;
};

TEST(BoardTest, ACreatedPostSaysWhereItCanBeRead) {
  InProcessBlackboard memory(4);
  DurableBlackboard durable(4);
  struct Case {
    const char* name;
    uint16_t port;
  } cases[] = {{"memory", memory.port()}, {"durable", durable.port()}};
  for (const Case& c : cases) {
    // Six writes: the ring of four has wrapped, the index has not.
    for (int i = 0; i < 6; ++i) {
      HttpReply r = Fetch(c.port, "POST", "/write", kPost);
      ASSERT_EQ(r.status, 201) << c.name;
      EXPECT_EQ(r.Header("Location"), "/read/" + std::to_string(i)) << c.name;
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_EQ(Fetch(c.port, "GET", r.Header("Location")).status, 200) << c.name;
    }
  }
  InProcessBlackboard none(0);
  HttpReply refused = Fetch(none.port(), "POST", "/write", kPost);
  EXPECT_EQ(refused.status, 500);
  EXPECT_FALSE(refused.Has("Location"));
}

TEST(BoardTest, EveryReplyNamesTheBoard) {
  InProcessBlackboard s(4);
  const std::string board = s.api().board;
  EXPECT_THAT(board, MatchesRegex("[0-9a-f]{16}"));
  ASSERT_EQ(Fetch(s.port(), "POST", "/write", kPost).status, 201);
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/len", 200},
      {"GET", "/read/0", 200},
      {"GET", "/read/9", 400},
      {"GET", "/state", 200},
      {"GET", "/posts?from=0", 200},
      {"GET", "/healthz", 200},
      {"GET", "/metrics?name=x", 400},
      {"GET", "/obj/none", 404},
      {"GET", "/server", 200},
      {"GET", "/elsewhere", 302},
      {"PUT", "/write", 405},
      {"GET", "//len", 301},
  };
  for (const Case& c : cases) {
    HttpReply r = Fetch(s.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Vesk-Board"), board) << c.method << " " << c.target;
  }
  // Another blackboard is another board.
  InProcessBlackboard other(4);
  EXPECT_NE(other.api().board, board);
  EXPECT_EQ(Fetch(other.port(), "GET", "/len").Header("Vesk-Board"), other.api().board);
}

TEST(BoardTest, BatchesAndHealthCarryTheBoardInTheirJson) {
  InProcessBlackboard s(4);
  const std::string board = s.api().board;
  ASSERT_EQ(Fetch(s.port(), "POST", "/write", kPost).status, 201);
  HttpReply batch = Fetch(s.port(), "GET", "/posts?from=1");
  EXPECT_EQ(batch.body, R"({"oldest":0,"next":1,"posts":[],"board":")" + board + "\"}\n");

  struct Case {
    std::vector<std::string> headers;
    std::string type, body;
  } cases[] = {
      {{}, "text/plain; charset=utf-8", "ok"},
      {{"Accept: application/json"},
       "application/json",
       R"({"status":"ok","board":")" + board + "\"}\n"},
  };
  for (const Case& c : cases) {
    HttpReply r = Fetch(s.port(), "GET", "/healthz", std::nullopt, c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
  }
}

// A reader that still counts in another board's numbering gets its answer at
// once instead of waiting for an index this board may not reach for long.
TEST(BoardTest, AWaitingReadForAnotherBoardIsAnsweredAtOnce) {
  InProcessBlackboard s(4);
  const std::string board = s.api().board;
  HttpReply r = Fetch(s.port(), "GET", "/posts?from=20&wait=60&board=0123456789abcdef");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"oldest":0,"next":20,"posts":[],"board":")" + board + "\"}\n");
}

TEST(BoardTest, IdsAreSixteenHexDigits) {
  EXPECT_EQ(BoardIdText(0), "0000000000000000");
  EXPECT_EQ(BoardIdText(0xfedcba9876543210ULL), "fedcba9876543210");
  EXPECT_THAT(NewBoardId(), MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(NewBoardId(), NewBoardId());
  // Every server of a shared log derives the same id from its epoch.
  EXPECT_EQ(BoardIdOfEpoch(1700000000000000000), BoardIdOfEpoch(1700000000000000000));
  EXPECT_NE(BoardIdOfEpoch(1700000000000000000), BoardIdOfEpoch(1700000000000000001));
}

}  // namespace
}  // namespace vesk::server
