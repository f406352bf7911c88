/*
 * Checks the SQLite-backed Storage and the GroupCommitter by writing through the Storage interface
 * and then reading the file back with plain sqlite3 queries. Each test opens a fresh temporary
 * directory, calls Restore before any Commit, and often drops the storage and reopens the
 * directory to act as a restart. Commit takes a StorageBatch of posts, objects, forgotten object
 * ids and oldest_held. Restore(n) gives back the index sequence, the epoch, the objects in upload
 * order and at most the last n stored posts. GatedStorage wraps a real storage so a test can hold
 * one commit open while more work queues behind it.
 */
#include "server/sqlite_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server/storage.h"
#include "support/temp_dir.h"

namespace vesk::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

using testing::TempDir;

// The fields follow from idx, so tests can rebuild expected values. For idx 9 the source is
// "agent-0", the timestamp is 4.5 and the wire is {"index":9}.
StoredPost MakePost(int64_t idx, std::vector<std::string> tags = {"t"}) {
  StoredPost p;
  p.idx = idx;
  p.source = "agent-" + std::to_string(idx % 3);
  p.timestamp = 0.5f * static_cast<float>(idx);
  p.tags = std::move(tags);
  p.wire = "{\"index\":" + std::to_string(idx) + "}";
  return p;
}

StoredObject MakeObject(std::string id, std::string bytes) {
  return {std::move(id), std::make_shared<const std::string>(std::move(bytes))};
}

// Reports a failed open as a test failure and returns null, so the caller's next dereference stops
// that test.
std::shared_ptr<Storage> Open(const SQLiteOptions& options) {
  Result<std::shared_ptr<Storage>> s = OpenSQLiteStorage(options);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Rows of a query on the file, each row's columns joined by "|", as the
// sqlite3 shell prints them.
std::vector<std::string> Query(const std::string& dir, const std::string& sql) {
  // Opens the file read-only, so these checks see what was committed without writing to it.
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir + "/vesk.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<std::string> rows;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) {
          if (i) row += '|';
          // A NULL column becomes an empty field, so a missing value and an empty string read the
          // same.
          row += values[i] ? values[i] : "";
        }
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

// Half-open range: Wires(6, 10) holds the wires of posts 6, 7, 8 and 9.
std::vector<std::string> Wires(int64_t from, int64_t to) {
  std::vector<std::string> out;
  for (int64_t i = from; i < to; ++i) out.push_back(MakePost(i).wire);
  return out;
}

TEST(SQLiteStorageTest, RestartRestoresPostsObjectsIndexAndEpoch) {
  TempDir dir;
  int64_t epoch;
  {
    auto s = Open({dir.path()});
    // On an empty directory the epoch is already set and positive; the reopen below must return
    // the same value.
    Result<RestoredState> fresh = s->Restore(4);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->next_index, 0);
    EXPECT_TRUE(fresh->posts.empty());
    EXPECT_GT(fresh->epoch_ns, 0);
    epoch = fresh->epoch_ns;
    StorageBatch batch;
    for (int i = 0; i < 10; ++i) batch.posts.push_back(MakePost(i));
    batch.objects.push_back(MakeObject("b", std::string("\0\xff\n", 3)));
    batch.objects.push_back(MakeObject("a", ""));
    ASSERT_TRUE(s->Commit(batch));
  }
  // The third option field is the keep_history flag, the same field the retention test fills from
  // its cases.
  auto s = Open({dir.path(), false, true});
  Result<RestoredState> r = s->Restore(4);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->epoch_ns, epoch);
  EXPECT_EQ(r->next_index, 10);
  // Ten posts restored into a ring of 4 give first_index 10 - 4 = 6.
  EXPECT_EQ(r->first_index, 6);
  EXPECT_EQ(r->posts, Wires(6, 10));
  // This is the timestamp of post 9, the newest post: 0.5 × 9.
  EXPECT_FLOAT_EQ(r->last_timestamp, 4.5f);
  ASSERT_EQ(r->objects.size(), 2u);  // upload order, not id order
  EXPECT_EQ(r->objects[0].id, "b");
  EXPECT_EQ(*r->objects[0].data, std::string("\0\xff\n", 3));
  EXPECT_EQ(r->objects[1].id, "a");
  EXPECT_EQ(*r->objects[1].data, "");
}

// Only the retention setting deletes posts; the ring's size never does.
TEST(SQLiteStorageTest, RetentionIsWhatTheSettingAsksAndNothingElse) {
  // held lists the indices left on disk. old_readable says whether ReadPost(1) still finds post 1
  // once the ring no longer holds it.
  struct Case {
    bool keep_history;
    int64_t retain;
    std::vector<std::string> held;  // indices on disk after the second batch
    bool old_readable;              // post 1, through ReadPost
  } cases[] = {
      {false, 0, {"0", "1", "2", "3", "4", "5"}, false},
      {true, 0, {"0", "1", "2", "3", "4", "5"}, true},
      {false, 4, {"2", "3", "4", "5"}, false},
      {true, 2, {"4", "5"}, false},
      {true, 5, {"1", "2", "3", "4", "5"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keep_history << " " << c.retain);
    TempDir dir;
    SQLiteOptions options{dir.path(), false, c.keep_history};
    options.retain_posts = c.retain;
    auto s = Open(options);
    ASSERT_TRUE(s->Restore(3));
    StorageBatch first, second;
    for (int i = 0; i < 3; ++i) first.posts.push_back(MakePost(i));
    first.objects = {MakeObject("x", "1"), MakeObject("y", "22")};
    for (int i = 3; i < 6; ++i) second.posts.push_back(MakePost(i));
    // An oldest_held of 3 is the ring's own boundary. The cases show that posts are deleted only
    // when retain_posts is set: with retain 2, the six posts are cut to 4 and 5.
    second.oldest_held = 3;  // what a ring of 3 holds: no reason to delete
    second.forgotten_objects = {"x"};
    ASSERT_TRUE(s->Commit(first));
    ASSERT_TRUE(s->Commit(second));
    EXPECT_EQ(Query(dir.path(), "select idx from posts order by idx"), c.held);
    // Forgetting "x" deletes that object row in every case, whatever the post retention. "y" stays
    // with its byte size of 2.
    EXPECT_THAT(Query(dir.path(), "select id, size from objects"), ElementsAre("y|2"));
    Result<std::optional<std::string>> old = s->ReadPost(1);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->has_value(), c.old_readable);
    if (c.old_readable) {
      EXPECT_EQ(**old, MakePost(1).wire);
    }
    // Post 6 was never written, so the answer is "no post" and not an error.
    EXPECT_EQ(s->ReadPost(6).value(), std::nullopt);
  }
}

// A restart with any ring size, smaller, larger or 0, finds every stored post
// and carries on the index sequence; so does a directory whose older posts
// are gone (an earlier version deleted what the ring no longer held).
TEST(SQLiteStorageTest, ARestartWithAnySizeKeepsThePostsAndTheIndices) {
  struct Start {
    int64_t size;
    int64_t first;  // the first post restored
  };
  struct Case {
    // Posts written under retain 4 keep only indices 4 to 7 on disk. stored_from records this so
    // the row count can be checked after each restart.
    int64_t retain;  // while the eight posts are written
    int64_t stored_from;
    std::vector<Start> starts;
  } cases[] = {
      {0, 0, {{2, 6}, {100, 0}, {0, 8}, {5, 3}, {8, 0}}},
      {4, 4, {{5, 4}, {4, 4}, {100, 4}, {0, 8}, {1, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retain);
    TempDir dir;
    {
      SQLiteOptions options{dir.path()};
      options.retain_posts = c.retain;
      auto s = Open(options);
      ASSERT_TRUE(s->Restore(8));
      for (int i = 0; i < 8; ++i) {
        StorageBatch b;
        b.posts.push_back(MakePost(i));
        // The ring reports that it holds only the last two posts. The count check below shows that
        // this alone removes nothing.
        b.oldest_held = std::max(0, i - 1);
        ASSERT_TRUE(s->Commit(b));
      }
    }
    for (const Start& start : c.starts) {
      SCOPED_TRACE(start.size);
      auto s = Open({dir.path()});
      Result<RestoredState> r = s->Restore(start.size);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->next_index, 8);
      // A restart restores min(size, stored) of the newest posts. With retain 0, size 5 starts at
      // 3 and size 0 starts at 8 (none). With retain 4, size 5 still starts at 4, because nothing
      // older is left on disk.
      EXPECT_EQ(r->first_index, start.first);
      EXPECT_EQ(r->posts, Wires(start.first, 8));
      EXPECT_EQ(Query(dir.path(), "select count(*) from posts"),
                std::vector<std::string>{std::to_string(8 - c.stored_from)});
    }
    // The sequence goes on after a restart with no slot at all.
    auto s = Open({dir.path()});
    // A ring of size 0 restores no posts but must still return next_index 8, so the post committed
    // next gets index 8.
    ASSERT_TRUE(s->Restore(0));
    StorageBatch b;
    b.posts.push_back(MakePost(8));
    ASSERT_TRUE(s->Commit(b));
    s.reset();
    s = Open({dir.path()});
    Result<RestoredState> r = s->Restore(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->next_index, 9);
    // This reopen uses default options, with no retain_posts. Posts 6 to 8 are the last three
    // stored in both cases.
    EXPECT_EQ(r->posts, Wires(6, 9));
  }
}

TEST(SQLiteStorageTest, TheFileIsReadableByPeople) {
  TempDir dir;
  {
    auto s = Open({dir.path()});
    ASSERT_TRUE(s->Restore(8));
    StorageBatch b;
    b.posts = {MakePost(0, {"greeting", "a\"b"}), MakePost(1, {})};
    ASSERT_TRUE(s->Commit(b));
  }
  EXPECT_THAT(Query(dir.path(), "select idx, source from posts"),
              ElementsAre("0|agent-0", "1|agent-1"));
  // Tags are stored as a JSON array, with the quote inside a tag escaped. The json_each query
  // below depends on that.
  EXPECT_THAT(Query(dir.path(), "select idx, tags, post from posts"),
              ElementsAre("0|[\"greeting\",\"a\\\"b\"]|{\"index\":0}", "1|[]|{\"index\":1}"));
  EXPECT_THAT(Query(dir.path(),
                    "select p.idx from posts p, json_each(p.tags) t "
                    "where t.value = 'greeting'"),
              ElementsAre("0"));
  // The database runs in write-ahead-log journal mode.
  EXPECT_THAT(Query(dir.path(), "pragma journal_mode"), ElementsAre("wal"));
}

TEST(SQLiteStorageTest, ASecondOpenerIsRefusedUntilTheFirstIsGone) {
  TempDir dir;
  auto first = Open({dir.path()});
  Result<std::shared_ptr<Storage>> second = OpenSQLiteStorage({dir.path()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "data directory " + dir.path() +
                                          " is in use by another server (lock held on " +
                                          dir.path() + "/vesk.lock)");
  // Releasing the first storage frees the lock file, so a new open succeeds.
  first.reset();
  EXPECT_TRUE(OpenSQLiteStorage({dir.path()}));
}

// Lowers CAP_DAC_OVERRIDE on this thread while it lives, so that permission
// bits hold even for root (capabilities are per thread).
class WithoutOverride {
 public:
  WithoutOverride() {
    // A version-3 header goes with two data words: capabilities 0 to 31 are in the first word and
    // 32 to 63 in the second.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH are numbered below 32, so only the first word's
    // effective set is changed. The permitted set is kept, so the destructor can raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header_, lowered);
  }
  ~WithoutOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

TEST(SQLiteStorageTest, UnusableDirectoriesAndFilesGiveClearErrors) {
  TempDir root;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string message;  // part of the error
  } cases[] = {
      {"read-only directory",
       [](const std::string& d) {
         // Mode 0555 lets the directory be read and entered but not written, so creating the
         // database or lock file fails.
         fs::create_directory(d);
         ::chmod(d.c_str(), 0555);
       },
       "Permission denied"},
      {"a file where the directory should be",
       [](const std::string& d) { std::ofstream(d) << "x"; }, "Not a directory"},
      {"corrupt database",
       [](const std::string& d) {
         fs::create_directory(d);
         std::ofstream(d + "/vesk.db") << std::string(8192, 'z');
       },
       "file is not a database"},
      {"someone else's database",
       [](const std::string& d) {
         fs::create_directory(d);
         sqlite3* db;
         sqlite3_open((d + "/vesk.db").c_str(), &db);
         // This is a valid SQLite file whose blackboard table has no schema version that the
         // storage accepts.
         sqlite3_exec(db,
                      "create table blackboard(key text primary key, value);"
                      "insert into blackboard values('schema', 'mine')",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "unknown schema version (expected 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root.path() + "/" + c.name;
    c.prepare(dir);
    // Created after prepare, so the setup runs with full rights and only the open runs without the
    // override.
    WithoutOverride lowered;
    Result<std::shared_ptr<Storage>> s = OpenSQLiteStorage({dir});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("data directory " + dir));
    EXPECT_THAT(s.error().message(), HasSubstr(c.message));
  }
}

TEST(SQLiteStorageTest, AFullDiskFailsTheWholeBatchAndKeepsWhatWasCommitted) {
  TempDir dir;
  // The fourth option field is a page limit: 64 pages of 4 KiB is 256 KiB, far below the 1 MiB
  // object below.
  auto s = Open({dir.path(), false, false, 64});  // 64 pages of 4 KiB
  ASSERT_TRUE(s->Restore(100));
  StorageBatch small;
  small.posts = {MakePost(0)};
  small.objects = {MakeObject("kept", "abc")};
  ASSERT_TRUE(s->Commit(small));
  StorageBatch big;
  big.posts = {MakePost(1)};
  big.objects = {MakeObject("lost", std::string(1 << 20, 'x'))};
  Status failed = s->Commit(big);
  ASSERT_FALSE(failed);
  // The error names the step that failed and keeps SQLite's message.
  EXPECT_EQ(failed.error().message(), "storage: write object: database or disk is full");
  // The storage stays usable, and the failed batch left nothing behind.
  StorageBatch next;
  // Post 1 is committed again after the failed batch, and the restore below shows it only once. So
  // the failed batch wrote neither its post nor its object.
  next.posts = {MakePost(1)};
  EXPECT_TRUE(s->Commit(next));
  s.reset();
  auto again = Open({dir.path()});
  Result<RestoredState> r = again->Restore(100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->posts, Wires(0, 2));
  ASSERT_EQ(r->objects.size(), 1u);
  EXPECT_EQ(r->objects[0].id, "kept");
}

TEST(SQLiteStorageTest, SyncSettingTakesNormalOrFull) {
  // An empty value and "normal" both give false; only "full" gives true. Matching is
  // case-sensitive, as the "FULL" case shows.
  EXPECT_EQ(ParseSyncSetting("").value(), false);
  EXPECT_EQ(ParseSyncSetting("normal").value(), false);
  EXPECT_EQ(ParseSyncSetting("full").value(), true);
  Result<bool> bad = ParseSyncSetting("FULL");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "server.sync: unknown value \"FULL\" (normal or full)");
  TempDir dir;
  auto s = Open({dir.path(), true});
  ASSERT_TRUE(s->Restore(1));
  StorageBatch b;
  b.posts = {MakePost(0)};
  EXPECT_TRUE(s->Commit(b));
}

// Counts commits, and holds the first one until released, so that work piles up
// behind it.
class GatedStorage : public Storage {
 public:
  explicit GatedStorage(std::shared_ptr<Storage> real) : real_(std::move(real)) {}
  Result<RestoredState> Restore(int64_t n) override { return real_->Restore(n); }
  Status Commit(const StorageBatch& b) override {
    // Only the call that moves the count from 0 blocks. It first signals that it has entered, then
    // waits for the test to open the gate; later calls go straight through.
    if (commits.fetch_add(1) == 0) {
      entered.set_value();
      gate.get_future().wait();
    }
    return real_->Commit(b);
  }
  Result<std::optional<std::string>> ReadPost(int64_t i) override { return real_->ReadPost(i); }
  bool KeepsHistory() const override { return real_->KeepsHistory(); }

  std::atomic<int> commits{0};
  std::promise<void> entered, gate;

 private:
  std::shared_ptr<Storage> real_;
};

TEST(GroupCommitterTest, WorkQueuedDuringACommitGoesInOneTransaction) {
  TempDir dir;
  auto gated = std::make_shared<GatedStorage>(Open({dir.path()}));
  ASSERT_TRUE(gated->Restore(1000));
  // One outcome per submission: submission 0, plus 5 threads × 10.
  std::vector<std::promise<Status>> outcomes(51);
  {
    GroupCommitter committer(gated);
    auto submit = [&](int i) {
      StorageBatch b;
      b.objects = {MakeObject("id" + std::to_string(i), std::to_string(i))};
      committer.Submit(std::move(b), [&outcomes, i](Status s) { outcomes[i].set_value(s); });
    };
    submit(0);
    // By now submission 0 is inside the blocked commit, so every later submission queues behind
    // it.
    gated->entered.get_future().wait();
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 5; ++t) {
      uploaders.emplace_back([&, t] {
        for (int i = 1 + t * 10; i < 11 + t * 10; ++i) submit(i);
      });
    }
    for (auto& u : uploaders) u.join();
    // The gate opens only after all 50 submissions are queued. They then go in one transaction, so
    // the count below is exactly 2.
    gated->gate.set_value();
    // Waits for all 51 callbacks while the committer is still in scope.
    for (auto& o : outcomes) EXPECT_TRUE(o.get_future().get());
  }
  EXPECT_EQ(gated->commits.load(), 2);
  EXPECT_THAT(Query(dir.path(), "select count(*) from objects"), ElementsAre("51"));
}

TEST(GroupCommitterTest, AFailedGroupTellsEveryCaller) {
  TempDir dir;
  auto s = Open({dir.path(), false, false, 64});
  ASSERT_TRUE(s->Restore(1));
  GroupCommitter committer(s);
  std::promise<Status> outcome;
  StorageBatch b;
  // A 1 MiB object exceeds the 64-page limit, so the group's only commit fails.
  b.objects = {MakeObject("huge", std::string(1 << 20, 'x'))};
  committer.Submit(std::move(b), [&](Status st) { outcome.set_value(st); });
  Status st = outcome.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("database or disk is full"));
}

}  // namespace
}  // namespace vesk::server
