// The durable blackboard: in process for the ring's and the store's use of the
// storage, and with the real executable, killed with SIGKILL under load, for
// what survives a crash.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/text.h"
#include "server/http_api.h"
#include "server/sqlite_storage.h"
#include "server/terminal.h"
#include "support/blackboard_server.h"
#include "support/captured_fd.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "vornax/codec.h"

// The parent's environment is handed unchanged to each spawned server.
extern char** environ;

namespace vesk::server {
namespace {

using testing::Conn;
using testing::Fetch;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using testing::TempDir;

// Passes everything to the real storage, but fails commits while `failing`.
class FailingStorage : public Storage {
 public:
  // Every call passes through to the real storage; only Commit can be made to fail. `failing` is
  // atomic because the test thread sets it while server threads read it.
  explicit FailingStorage(std::shared_ptr<Storage> real) : real_(std::move(real)) {}
  Result<RestoredState> Restore(int64_t n) override { return real_->Restore(n); }
  Status Commit(const StorageBatch& b) override {
    // This text is what the 500 replies and the unhealthy /healthz are expected to show word for
    // word.
    if (failing) return Error("storage: database or disk is full");
    return real_->Commit(b);
  }
  Result<std::optional<std::string>> ReadPost(int64_t i) override { return real_->ReadPost(i); }
  bool KeepsHistory() const override { return real_->KeepsHistory(); }
  std::atomic<bool> failing{false};

 private:
  std::shared_ptr<Storage> real_;
};

// An in-process server over a storage. (Its threads keep the storage, and so
// the directory's lock, until the test process ends: restarts are tested with
// the executable below.)
struct DurableServer {
  // Creation failure throws with the storage's or server's message, which ends the test with that
  // message. The console is captured into a descriptor so a test can read what the server printed.
  DurableServer(int64_t ring_size, std::shared_ptr<Storage> storage) {
    BlackboardOptions options;
    options.ring_size = ring_size;
    options.console = std::make_shared<ConsoleTable>(console.fd());
    options.storage = std::move(storage);
    auto made = NewHTTPBlackboard("127.0.0.1:0", options);
    if (!made) throw std::runtime_error(made.error().message());
    api = *made;
    server = std::move(*api->Start("127.0.0.1:0"));
    port = server->Port();
  }
  ~DurableServer() { server->Stop(); }
  testing::CapturedFd console;
  std::shared_ptr<HttpAPI> api;
  std::unique_ptr<http::HttpServer> server;
  uint16_t port;
};

std::string PostBody(const std::string& source) {
  return std::string("{\"source\":\"") + source + "\",\"tags\":[\"t\"]}";
}

// The failed post takes no index: /len stays 1 and the next successful post is read at index 1.
// The failed upload is not counted. Nothing of the lost post reaches the console. /healthz reports
// 503 with the commit's error until a later commit succeeds.
TEST(DurableTest, AFailingCommitAnswers500AndAcknowledgesNothing) {
  TempDir dir;
  auto storage = std::make_shared<FailingStorage>(*OpenSQLiteStorage({dir.path()}));
  DurableServer s(8, storage);
  ASSERT_EQ(Fetch(s.port, "POST", "/write", PostBody("before")).status, 201);
  EXPECT_EQ(Fetch(s.port, "GET", "/healthz").status, 200);
  storage->failing = true;
  // The write and the upload both go through Commit, so each must fail the same way while failing
  // is set.
  for (auto [target, body] : {std::pair{"/write", PostBody("lost")}, {"/obj", "bytes"}}) {
    SCOPED_TRACE(target);
    testing::HttpReply r = Fetch(s.port, "POST", target, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "storage: database or disk is full\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Fetch(s.port, "GET", "/len").body, "1");
  EXPECT_EQ(s.api->object_store->Metrics().objects, 0);
  EXPECT_THAT(s.console.Text(), Not(HasSubstr("lost")));
  // Unhealthy, with the reason, until a commit succeeds again.
  testing::HttpReply health = Fetch(s.port, "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "storage: database or disk is full\n");
  storage->failing = false;
  ASSERT_EQ(Fetch(s.port, "POST", "/write", PostBody("after")).status, 201);
  health = Fetch(s.port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  testing::HttpReply read = Fetch(s.port, "GET", "/read/1");
  EXPECT_THAT(read.body, HasSubstr("\"source\":\"after\""));
}

// With a ring of 2 and five posts, only indices 3 and 4 are in memory. Index 1 is served from the
// database only when the storage keeps history (the third option); otherwise the reply is 400.
// Index 5 is past the last post either way.
TEST(DurableTest, ReadsOlderThanTheRingComeFromDiskOnlyWithHistory) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    TempDir dir;
    DurableServer s(2, *OpenSQLiteStorage({dir.path(), false, keep}));
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(
          Fetch(s.port, "POST", "/write", PostBody(std::string("p") + std::to_string(i))).status,
          201);
    testing::HttpReply old = Fetch(s.port, "GET", "/read/1");
    if (keep) {
      EXPECT_EQ(old.status, 200);
      EXPECT_THAT(old.body, HasSubstr("{\"index\":1,\"source\":\"p1\""));
    } else {
      EXPECT_EQ(old.status, 400);
      EXPECT_EQ(old.body, "message not available in ring\n");
    }
    EXPECT_EQ(Fetch(s.port, "GET", "/read/5").body, "out of bounds\n");
    EXPECT_THAT(Fetch(s.port, "GET", "/read/4").body, HasSubstr("\"source\":\"p4\""));
  }
}

// The body of an event stream from `target` as far as `marker` (or what came
// in 20 seconds), chunk framing and all.
std::string StreamUntil(uint16_t port, const std::string& target, const std::string& marker) {
  Conn c(port);
  c.Send(testing::RequestBytes("GET", target));
  std::string got;
  timeval tv{20, 0};
  // The receive timeout makes each recv return after at most 20 s, so a stream that never shows
  // the marker cannot hang the test.
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    // The loop ends on close, error or timeout as well as on the marker. The bytes still include
    // the chunk framing, so callers search for substrings rather than parse.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// An event stream from a post older than the ring gets the posts the storage
// still holds, with their indices; a gap names only what it no longer holds.
TEST(DurableTest, EventsOlderThanTheRingComeFromDiskWithHistory) {
  struct Case {
    int64_t retain;
    std::string gap;   // "" for none
    int64_t first_id;  // the first post event
  } cases[] = {{0, "", 0}, {3, "event: gap\ndata: {\"from\":0,\"oldest\":2}\n", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retain);
    TempDir dir;
    SQLiteOptions options{dir.path(), false, true};
    options.retain_posts = c.retain;
    DurableServer s(2, *OpenSQLiteStorage(options));
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(Fetch(s.port, "POST", "/write", PostBody("p" + std::to_string(i))).status, 201);
    }
    const std::string events = StreamUntil(s.port, "/events?from=0", "id: 4\n");
    EXPECT_EQ(events.find("event: gap") == std::string::npos, c.gap.empty()) << events;
    if (!c.gap.empty()) {
      EXPECT_THAT(events, HasSubstr(c.gap));
    }
    for (int i = 0; i < 5; ++i) {
      const std::string id =
          fmt::format("id: {}\ndata: {{\"index\":{},\"source\":\"p{}\"", i, i, i);
      // Post i must appear exactly when i is at or after the first index the storage still holds.
      EXPECT_EQ(events.find(id) != std::string::npos, i >= c.first_id) << i << "\n" << events;
    }
  }
}

// The sizes of the objects in the file, in upload order.
std::vector<int64_t> StoredObjectSizes(const std::string& dir) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/vesk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  // The file is read directly, in upload order, while the server may still have it open.
  sqlite3_prepare_v2(db, "select size from objects order by seq", -1, &q, nullptr);
  std::vector<int64_t> sizes;
  while (sqlite3_step(q) == SQLITE_ROW) sizes.push_back(sqlite3_column_int64(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return sizes;
}

// Uploads of "", "x" and "yy" under a target of 0, then one more empty upload. At the end the
// store counts one object, and the file holds a single row, of size 0.
TEST(DurableTest, CollectedObjectsLeaveTheDisk) {
  TempDir dir;
  auto settings = std::make_shared<config::Config>();
  settings->ObjectStoreTargetGiB = 0;  // every non-empty upload collects everything
  BlackboardOptions options;
  options.settings = config::FixedConfig(settings);
  options.console = std::make_shared<ConsoleTable>(-1);
  options.storage = *OpenSQLiteStorage({dir.path()});
  auto api = *NewHTTPBlackboard("127.0.0.1:0", options);
  auto server = std::move(*api->Start("127.0.0.1:0"));
  for (const char* body : {"", "x", "yy"}) {
    ASSERT_EQ(Fetch(server->Port(), "POST", "/obj", std::string(body)).status, 200);
  }
  // Deletions ride on the next commit; one more empty upload flushes them.
  ASSERT_EQ(Fetch(server->Port(), "POST", "/obj", std::string()).status, 200);
  // The in-memory count and the rows in the file are checked separately, because removals reach
  // the file only with a later commit.
  EXPECT_EQ(api->object_store->Metrics().objects, 1);
  EXPECT_EQ(StoredObjectSizes(dir.path()), std::vector<int64_t>{0});
  server->Stop();
}

TEST(DurableTest, RestoredObjectsAreCollectedDownToTheTarget) {
  TempDir dir;
  std::shared_ptr<Storage> storage = *OpenSQLiteStorage({dir.path()});
  // The storage is restored with a ring size of 8 before anything is committed to it.
  ASSERT_TRUE(storage->Restore(8));
  StorageBatch earlier;
  for (const char* bytes : {"", "x", "yy"})
    earlier.objects.push_back({std::string("old-") + bytes, std::make_shared<std::string>(bytes)});
  ASSERT_TRUE(storage->Commit(earlier));
  auto settings = std::make_shared<config::Config>();
  settings->ObjectStoreTargetGiB = 0;
  BlackboardOptions options;
  options.settings = config::FixedConfig(settings);
  options.console = std::make_shared<ConsoleTable>(-1);
  options.storage = storage;
  auto api = *NewHTTPBlackboard("127.0.0.1:0", options);
  // Collection happens while the blackboard is built from the restored state, before any request
  // arrives. The rows leave the file only with the next commit, which the empty upload below
  // supplies.
  EXPECT_EQ(api->object_store->Metrics().objects, 0);  // every one collected, oldest first
  auto server = std::move(*api->Start("127.0.0.1:0"));
  ASSERT_EQ(Fetch(server->Port(), "POST", "/obj", std::string()).status, 200);
  EXPECT_EQ(StoredObjectSizes(dir.path()), std::vector<int64_t>{0});
  server->Stop();
}

// ---- the executable ----

uint16_t FreePort() {
  // Binding port 0 lets the kernel choose a free loopback port, which is read back and released.
  // Another process may take it before the child binds it, which is why ChildServer tries up to
  // five times.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// `vesk start server` on a free loopback port with a data directory; killed
// with SIGKILL by Kill or at the end.
class ChildServer {
 public:
  // An empty `dir`: memory only. `cwd`: where it runs ("" for here).
  ChildServer(const std::string& dir, const std::string& log, const std::string& cwd = "") {
    // Spawn leaves pid_ at -1 unless the child answered, so the loop retries a child that ended or
    // never came up.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) Spawn(dir, log, cwd);
  }
  ~ChildServer() { Kill(); }
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  // Calling Kill twice does nothing the second time. waitpid reaps the child, so once Kill returns
  // the process has ended and its hold on the data directory is gone before another server starts
  // on it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Standard output is discarded. Standard error is appended to `log`, so servers that share a log
  // leave all their lines in one file. Readiness is a 200 from /len, polled every 25 ms up to 200
  // times, about 5 seconds. A child still silent after that is killed and reaped, so none is left
  // running.
  void Spawn(const std::string& dir, const std::string& log, const std::string& cwd) {
    port_ = FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {VESK_BIN, "start", "server", "--addr", addr};
    if (!dir.empty()) args.insert(args.end(), {"--data-dir", dir});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid;
    const int rc = posix_spawn(&pid, VESK_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    for (int i = 0; i < 200; ++i) {
      if (Fetch(port_, "GET", "/len").status == 200) {
        pid_ = pid;
        return;
      }
      // When the child has already exited, pid_ stays -1 and the constructor makes another
      // attempt.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // ended: port taken, or fatal
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A missing file gives an empty string, so a failed assertion still prints something.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each of the second server's five attempts ends on the lock, so it never runs, and the shared log
// holds its fatal line naming the lock file.
TEST(DurableServerTest, ASecondServerOnTheDirectoryEndsWithAFatalLine) {
  TempDir dir;
  const std::string data = dir.path() + "/data", log = dir.path() + "/log";
  ChildServer first(data, log);
  ASSERT_TRUE(first.running()) << Slurp(log);
  ChildServer second(data, log);
  EXPECT_FALSE(second.running());
  EXPECT_THAT(Slurp(log),
              HasSubstr("level=fatal msg=\"data directory " + data +
                        " is in use by another server (lock held on " + data + "/vesk.lock)\""));
}

// The memory-only server runs with an empty temporary directory as its working directory. After a
// write, an upload and a kill, that directory is still empty, and the log has no "keeping posts"
// line.
TEST(DurableServerTest, WithoutADataDirectoryNothingIsWritten) {
  TempDir dir, logs;
  ChildServer server("", logs.path() + "/log", dir.path());
  ASSERT_TRUE(server.running()) << Slurp(logs.path() + "/log");
  EXPECT_EQ(Fetch(server.port(), "POST", "/write", PostBody("a")).status, 201);
  EXPECT_EQ(Fetch(server.port(), "POST", "/obj", "bytes").status, 200);
  server.Kill();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_THAT(Slurp(logs.path() + "/log"), Not(HasSubstr("keeping posts")));
}

// A blackboard keeps its board id in its data directory and says at start
// what it restored; one in memory is a new board at every start.
TEST(DurableServerTest, ARestartKeepsTheBoardOnlyWithADataDirectory) {
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable);
    TempDir dir;
    const std::string data = durable ? dir.path() + "/data" : "", log = dir.path() + "/log";
    std::string board;
    {
      ChildServer first(data, log);
      ASSERT_TRUE(first.running()) << Slurp(log);
      for (const char* s : {"a", "b", "c"}) {
        ASSERT_EQ(Fetch(first.port(), "POST", "/write", PostBody(s)).status, 201);
      }
      ASSERT_EQ(Fetch(first.port(), "POST", "/obj", "bytes").status, 200);
      // The board id is taken from the Vesk-Board header, which every reply carries.
      board = Fetch(first.port(), "GET", "/len").Header("Vesk-Board");
      ASSERT_EQ(board.size(), 16u);
    }
    ChildServer again(data, log);
    ASSERT_TRUE(again.running()) << Slurp(log);
    testing::HttpReply len = Fetch(again.port(), "GET", "/len");
    if (durable) {
      EXPECT_EQ(len.body, "3");
      EXPECT_EQ(len.Header("Vesk-Board"), board);
      // The numbers follow from what was done before the kill: three posts at indices 0 to 2, and
      // one object of 5 bytes, the length of "bytes".
      EXPECT_THAT(Slurp(log), HasSubstr("level=info msg=\"restored 3 posts (0 to 2), next index 3; "
                                        "1 objects (5 bytes); board " +
                                        board + "\""));
    } else {
      EXPECT_EQ(len.body, "0");
      EXPECT_NE(len.Header("Vesk-Board"), board);
      EXPECT_THAT(Slurp(log), Not(HasSubstr("restored")));
    }
  }
}

// Object bytes that say who made them: the uploader's number, then bytes drawn
// from a generator seeded with it, so that any stored object can be checked.
std::string ObjectBytesFor(uint32_t seed, size_t size) {
  // The decimal prefix is always kept, so the result can be longer than size. Seed 100000 with
  // size 0 gives the seven bytes "100000:". A checker that regenerates with the stored length gets
  // the same bytes either way.
  std::mt19937 gen(seed);
  std::string s = std::to_string(seed) + ":";
  while (s.size() < size) s.push_back(static_cast<char>(gen()));
  return s;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  text::AppendBase64(bytes, out);
  return out;
}

// Every object in the file, whether its upload was acknowledged or not, is
// whole: its bytes are those its maker sent.
void ExpectEveryStoredObjectWhole(const std::string& dir) {
  sqlite3* db = nullptr;
  // The database file is read directly while the server is down between rounds, and rows are
  // checked whether or not their upload was acknowledged.
  ASSERT_EQ(sqlite3_open_v2((dir + "/vesk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "select id, size, data from objects", -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(q, 2));
    // sqlite3_column_blob returns null for a zero-length blob, so null is turned into empty data.
    const std::string data(bytes ? bytes : "", sqlite3_column_bytes(q, 2));
    EXPECT_EQ(sqlite3_column_int64(q, 1), static_cast<int64_t>(data.size()));
    // strtoul reads the leading decimal seed and stops at the ':', which gives the seed to
    // regenerate from.
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(data.c_str(), nullptr, 10));
    // An empty object has no seed prefix, so there is nothing to regenerate.
    if (data.empty()) continue;
    EXPECT_TRUE(data == ObjectBytesFor(seed, data.size()))
        << "object " << sqlite3_column_text(q, 0) << " is not what was sent";
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// Every client thread of a round shares one Sent; mu guards all three containers. A post that
// lands but whose reply is lost to the kill is not acknowledged, but it is still known to have
// been sent.
struct Sent {
  std::mutex mu;
  std::map<std::string, std::string> acked_posts;    // tag -> data sent
  std::set<std::string> tried_posts;                 // every tag sent
  std::map<std::string, std::string> acked_objects;  // id -> bytes
};

// Each tag is unique by round, writer and count, so a post read back names exactly one attempt.
// The tag is recorded before the request goes out. The writer stops at the first failed request,
// which is what the kill produces, and marks a post acknowledged only after a 201.
void Writer(uint16_t port, int who, int round, int limit, Sent& sent) {
  Conn c(port);
  for (int n = 0; n < limit; ++n) {
    const std::string tag = fmt::format("r{}-w{}-{}", round, who, n);
    const std::string data = Base64(ObjectBytesFor(n, n % 200));
    const std::string body =
        "{\"source\":\"writer\",\"data\":\"" + data + "\",\"tags\":[\"" + tag + "\"]}";
    {
      std::lock_guard lock(sent.mu);
      sent.tried_posts.insert(tag);
    }
    auto r = c.Do("POST", "/write", body);
    if (!r || r->status != 201) return;
    std::lock_guard lock(sent.mu);
    sent.acked_posts[tag] = data;
  }
}

// The reply body of an upload is the object's id, and it becomes the key under which the
// acknowledged bytes are kept.
void Uploader(uint16_t port, uint32_t first_seed, int limit, Sent& sent) {
  Conn c(port);
  for (int n = 0; n < limit; ++n) {
    const std::string bytes = ObjectBytesFor(first_seed + n, (first_seed + n) % 1024);
    auto r = c.Do("POST", "/obj", bytes);
    if (!r || r->status != 200) return;
    std::lock_guard lock(sent.mu);
    sent.acked_objects[r->body] = bytes;
  }
}

// Rounds from VESK_CRASH_ROUNDS (bench/crash.sh runs many), else a few.
int CrashRounds() {
  const char* v = std::getenv("VESK_CRASH_ROUNDS");
  // An unset, non-numeric or non-positive value gives 3.
  return v && std::atoi(v) > 0 ? std::atoi(v) : 3;
}

// Every round starts a server on the same directory, checks that /len is where the previous round
// left it, runs three writers and two uploaders, and kills the server after 20 to 319 ms. The
// clients end on their first failed request and are joined. A fresh server is then started and
// checked against what was acknowledged.
TEST(DurableServerTest, NothingAcknowledgedIsLostWhenKilledUnderLoad) {
  TempDir dir;
  const std::string data = dir.path() + "/data", log = dir.path() + "/log";
  std::mt19937 rng(std::random_device{}());
  int64_t len = 0;
  float last_timestamp = 0;
  std::map<std::string, std::string> all_objects;
  int acked_total = 0;
  for (int round = 0; round < CrashRounds(); ++round) {
    SCOPED_TRACE(round);
    Sent sent;
    {
      ChildServer server(data, log);
      ASSERT_TRUE(server.running()) << Slurp(log);
      ASSERT_EQ(Fetch(server.port(), "GET", "/len").body, std::to_string(len));
      std::vector<std::thread> clients;
      for (int w = 0; w < 3; ++w)
        clients.emplace_back(Writer, server.port(), w, round, 2000, std::ref(sent));
      for (int u = 0; u < 2; ++u)
        clients.emplace_back(Uploader, server.port(), (round * 2 + u) * 100000u, 1000,
                             std::ref(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
      server.Kill();
      for (auto& t : clients) t.join();
    }
    ChildServer server(data, log);
    ASSERT_TRUE(server.running()) << Slurp(log);
    const int64_t now = std::stoll(Fetch(server.port(), "GET", "/len").body);
    // Posts that were committed but not acknowledged may also be present, so this is a lower bound
    // and not an equality.
    ASSERT_GE(now, len + static_cast<int64_t>(sent.acked_posts.size()));
    // Every post of this round is whole and one that was sent; every
    // acknowledged one is there.
    std::set<std::string> found;
    for (int64_t i = len; i < now; ++i) {
      testing::HttpReply r = Fetch(server.port(), "GET", "/read/" + std::to_string(i));
      ASSERT_EQ(r.status, 200) << i << " " << r.body;
      vornax::Post p;
      ASSERT_TRUE(vornax::UnmarshalPost(r.body, p)) << r.body;
      ASSERT_TRUE(p.Tags_ && p.Tags_->size() == 1) << r.body;
      const std::string& tag = (*p.Tags_)[0];
      EXPECT_TRUE(sent.tried_posts.contains(tag)) << r.body;
      EXPECT_TRUE(found.insert(tag).second) << "twice: " << tag;
      EXPECT_EQ(p.Index_, static_cast<uint32_t>(i));
      // last_timestamp carries over from round to round, so timestamps must not go backwards
      // across restarts either.
      EXPECT_GE(p.Timestamp_, last_timestamp) << r.body;
      last_timestamp = p.Timestamp_;
      auto acked = sent.acked_posts.find(tag);
      if (acked != sent.acked_posts.end()) {
        // The server sets the timestamp, so it is copied out of the reply itself; 12 is the length
        // of "\"timestamp\":". Every other field must be exactly what was sent.
        EXPECT_EQ(r.body, fmt::format("{{\"index\":{},\"source\":\"writer\",\"timestamp\":{},"
                                      "\"replying_to\":null,\"metadata\":null,\"data\":\"{}\","
                                      "\"tags\":[\"{}\"],\"encryption\":\"\"}}\n",
                                      i,
                                      r.body.substr(r.body.find("\"timestamp\":") + 12,
                                                    r.body.find(",\"replying_to\"") -
                                                        r.body.find("\"timestamp\":") - 12),
                                      acked->second, tag));
      }
    }
    for (const auto& [tag, data_sent] : sent.acked_posts)
      EXPECT_TRUE(found.contains(tag)) << "acknowledged post lost: " << tag;
    // all_objects collects every round's acknowledged objects for the check after the last
    // restart.
    all_objects.insert(sent.acked_objects.begin(), sent.acked_objects.end());
    for (const auto& [id, bytes] : sent.acked_objects) {
      testing::HttpReply r = Fetch(server.port(), "GET", "/obj/" + id);
      EXPECT_EQ(r.status, 200) << "acknowledged object lost: " << id;
      EXPECT_TRUE(r.body == bytes) << "object changed: " << id;
    }
    ExpectEveryStoredObjectWhole(data);
    acked_total += static_cast<int>(sent.acked_posts.size() + sent.acked_objects.size());
    // The next round must start from exactly this many posts.
    len = now;
  }
  // Objects of earlier rounds still fetch after later restarts.
  ChildServer server(data, log);
  ASSERT_TRUE(server.running());
  for (const auto& [id, bytes] : all_objects)
    EXPECT_TRUE(Fetch(server.port(), "GET", "/obj/" + id).body == bytes) << id;
  std::printf("crash rounds: %d, acknowledged posts and objects checked: %d, posts: %lld\n",
              CrashRounds(), acked_total, static_cast<long long>(len));
}

// Work groups on a data directory: a restart (SIGKILL) keeps the groups,
// their cursors and their pending claims with their tokens; a lease that ran
// out while the server was down is handed out again.
TEST(DurableServerTest, WorkGroupsKeepTheirClaimsAcrossARestart) {
  TempDir dir;
  const std::string data = dir.path() + "/data", log = dir.path() + "/log";
  // The claim posts to the group with a consumer and a wait in seconds, and returns index and
  // token pairs. Its checks are EXPECT, not ASSERT, because the lambda returns a value.
  auto claim = [](uint16_t port, const std::string& group, const std::string& consumer,
                  double wait) {
    testing::HttpReply r = Fetch(
        port, "POST", fmt::format("/groups/{}/claim?consumer={}&wait={}", group, consumer, wait));
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::pair<int64_t, std::string>> out;  // index, token
    if (r.status != 200) return out;
    const boost::json::value v = boost::json::parse(r.body);
    for (const auto& p : v.as_object().at("posts").as_array()) {
      out.emplace_back(p.as_object().at("index").as_int64(),
                       std::string(p.as_object().at("token").as_string()));
    }
    return out;
  };
  std::vector<std::pair<int64_t, std::string>> held, short_lease;
  {
    ChildServer first(data, log);
    ASSERT_TRUE(first.running()) << Slurp(log);
    const uint16_t port = first.port();
    // The long group has an hour's lease and follows tag t; the short one has a 0.2 s lease and
    // follows tag s, so its claim runs out while the server is down.
    ASSERT_EQ(Fetch(port, "PUT", "/groups/long", R"({"from":0,"lease":3600,"tags":["t"]})").status,
              201);
    ASSERT_EQ(Fetch(port, "PUT", "/groups/short", R"({"from":0,"lease":0.2,"tags":["s"]})").status,
              201);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(Fetch(port, "POST", "/write", R"({"source":"s","tags":["t"]})").status, 201);
    }
    // The short group's only post: after the restart, a waiting claim gets it
    // once its lease has run out.
    ASSERT_EQ(Fetch(port, "POST", "/write", R"({"source":"s","tags":["s"]})").status, 201);
    held = claim(port, "long", "a", 0);
    ASSERT_EQ(held.size(), 1u);
    // Of the two claims on the long group, the second is acknowledged and the first stays pending,
    // held by consumer a.
    auto acked = claim(port, "long", "a", 0);
    ASSERT_EQ(acked.size(), 1u);
    ASSERT_EQ(
        Fetch(port, "POST",
              fmt::format("/groups/long/ack?index={}&token={}", acked[0].first, acked[0].second))
            .status,
        200);
    short_lease = claim(port, "short", "b", 0);
    ASSERT_EQ(short_lease.size(), 1u);
    first.Kill();
  }
  ChildServer second(data, log);
  ASSERT_TRUE(second.running()) << Slurp(log);
  const uint16_t port = second.port();
  testing::HttpReply info = Fetch(port, "GET", "/groups/long");
  ASSERT_EQ(info.status, 200) << info.body;
  const boost::json::value parsed = boost::json::parse(info.body);
  const auto& long_group = parsed.as_object();
  EXPECT_EQ(long_group.at("acked").as_int64(), 1);
  // The two claims made before the kill moved the cursor to 2, and one of them was acknowledged.
  EXPECT_EQ(long_group.at("cursor").as_int64(), 2);
  ASSERT_EQ(long_group.at("pending").as_array().size(), 1u);
  EXPECT_EQ(long_group.at("pending").as_array()[0].as_object().at("consumer").as_string(), "a");
  // The claim made before the restart still holds, under its token.
  EXPECT_TRUE(claim(port, "long", "c", 0).size() == 1u);  // the third post, not the held one
  EXPECT_EQ(Fetch(port, "POST",
                  fmt::format("/groups/long/ack?index={}&token={}", held[0].first, held[0].second))
                .status,
            200);
  // The short lease ran out while the server was down: handed out again.
  auto again = claim(port, "short", "d", 30);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first, short_lease[0].first);
  EXPECT_NE(again[0].second, short_lease[0].second);
  EXPECT_EQ(Fetch(port, "POST",
                  fmt::format("/groups/short/ack?index={}&token={}", short_lease[0].first,
                              short_lease[0].second))
                .status,
            409);
}

}  // namespace
}  // namespace vesk::server
