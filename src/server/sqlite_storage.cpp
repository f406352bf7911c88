// Each commit is one IMMEDIATE transaction with prepared statements. A
// failing statement rolls the whole transaction back, so a batch is on disk
// whole or not at all.
#include "server/sqlite_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/mutex.h"
#include "server/board_id.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

// Open writes this into the blackboard table of a new file and refuses any file whose row holds
// another value.
constexpr int kSchemaVersion = 1;

// Each statement is IF NOT EXISTS, so running it on every open creates a new file's tables and
// leaves an existing file's rows alone. objects.seq is assigned by SQLite on insert, which gives
// Restore the order objects were stored in. id is UNIQUE, so storing an id twice fails the
// statement, and with it the whole batch.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS blackboard (
  key   TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS posts (
  idx       INTEGER PRIMARY KEY,
  source    TEXT NOT NULL,
  timestamp REAL NOT NULL,
  tags      TEXT NOT NULL,
  post      TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS groups (
  name  TEXT PRIMARY KEY,
  state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS objects (
  seq  INTEGER PRIMARY KEY,
  id   TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  data BLOB NOT NULL
);
)sql";

// The tags as a JSON array of strings, so that SQLite's json functions read them.
std::string TagsJson(const std::vector<std::string>& tags) {
  // A comma goes before every tag but the first, so {x, y} gives "[" + x + "," + y + "]", each
  // encoded by vornax::AppendJsonString, and no tags give "[]".
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    vornax::AppendJsonString(tags[i], out);
  }
  out += ']';
  return out;
}

// Stmt owns a prepared statement and finalizes it when reset or destroyed.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

class SQLiteStorage final : public Storage {
 public:
  SQLiteStorage(const SQLiteOptions& options, int lock_fd) : options_(options), lock_fd_(lock_fd) {}
  ~SQLiteStorage() override {
    // The statements are finalized before sqlite3_close, because close returns SQLITE_BUSY and
    // leaves the connection open while any statement is unfinalized. The lock descriptor is closed
    // last, so the directory stays locked until the database is closed.
    insert_post_.reset();
    forget_posts_.reset();
    insert_object_.reset();
    forget_object_.reset();
    read_post_.reset();
    if (db_) sqlite3_close(db_);
    ::close(lock_fd_);  // releases the directory
  }

  Status Open();
  Result<RestoredState> Restore(int64_t ring_size) override;
  Status Commit(const StorageBatch& batch) override;
  Result<std::optional<std::string>> ReadPost(int64_t idx) override;
  Result<std::optional<int64_t>> OldestStored() override;
  bool KeepsHistory() const override { return options_.keep_history; }
  Status SaveGroups(const std::vector<StoredGroup>& changed,
                    const std::vector<std::string>& removed) override;
  Result<std::vector<StoredGroup>> LoadGroups() override;

 private:
  // Reads the connection's latest error message, so it must be called right after the failing
  // call, before another call replaces the message.
  Error Failure(std::string_view what) const { return Errorf("{}: {}", what, sqlite3_errmsg(db_)); }
  Status Exec(const char* sql, std::string_view what);
  Result<Stmt> Prepare(const char* sql);
  Status Step(sqlite3_stmt* s, std::string_view what);
  // Runs inside the transaction that Commit opens and holds mu_ for; it takes no lock and opens no
  // transaction of its own.
  Status Apply(const StorageBatch& batch);

  const SQLiteOptions options_;
  // The descriptor that holds the flock on vesk.lock; the storage owns it.
  const int lock_fd_;
  // Serialises the use of the connection: db_ and the statements are used
  // under it once Open has returned (Open runs before any other thread has
  // the storage).
  Mutex mu_;
  // Opened with SQLITE_OPEN_NOMUTEX, so SQLite does no locking of its own here; mu_ does it.
  sqlite3* db_ = nullptr;
  // Prepared once by Open and reused on every call; Step resets each one after use.
  Stmt insert_post_, forget_posts_, insert_object_, forget_object_, read_post_;
};

Status SQLiteStorage::Exec(const char* sql, std::string_view what) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Failure(what);
  return {};
}

Result<Stmt> SQLiteStorage::Prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  // -1 reads `sql` up to its NUL. Statements prepared per call (as in Restore) are finalized when
  // their Stmt goes out of scope.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
    return Failure("prepare");
  return Stmt(s);
}

Status SQLiteStorage::Step(sqlite3_stmt* s, std::string_view what) {
  // SQLITE_ROW counts as success, so only the first row of a query is stepped here.
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  // Bindings are cleared on every outcome, failure included. Callers bind with SQLITE_STATIC
  // pointers into their own strings, and this drops those pointers before the strings can go away.
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Failure(what);
  return {};
}

Status SQLiteStorage::Open() {
  const std::string path = (std::filesystem::path(options_.dir) / "vesk.db").string();
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return Failure("open " + path);
  // With READWRITE, SQLite opens a write-protected file read-only instead of failing, so that case
  // is caught here.
  if (sqlite3_db_readonly(db_, "main") == 1) return Errorf("open {}: the file is read-only", path);
  sqlite3_extended_result_codes(db_, 0);
  // The first statements read the file: a file that is no database fails here.
  Result<Stmt> mode = Prepare("PRAGMA journal_mode=WAL");
  if (!mode) return Wrap(path, mode.error());
  if (sqlite3_step(mode->get()) != SQLITE_ROW) return Failure(path);
  const auto* journal = reinterpret_cast<const char*>(sqlite3_column_text(mode->get(), 0));
  if (!journal || std::strcmp(journal, "wal") != 0)
    return Errorf("{}: cannot use a write-ahead log", path);
  mode->reset();
  if (Status s =
          Exec(options_.sync_full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", path);
      !s)
    return s;
  // 0 or less leaves SQLite's own page limit in place.
  if (options_.max_pages > 0) {
    const std::string pragma = fmt::format("PRAGMA max_page_count={}", options_.max_pages);
    if (Status s = Exec(pragma.c_str(), path); !s) return s;
  }
  if (Status s = Exec(kSchema, path); !s) return s;
  // A database made by something else that happens to use our table names
  // would be read wrong; the version row tells ours apart.
  const std::string version = fmt::format(
      "INSERT OR IGNORE INTO blackboard(key, value) VALUES('schema', {});", kSchemaVersion);
  if (Status s = Exec(version.c_str(), path); !s) return s;
  // INSERT OR IGNORE writes 1 only when the row is absent, so this reads the file's own version. A
  // file that already holds 2, for example, is refused.
  Result<Stmt> check = Prepare("SELECT value FROM blackboard WHERE key = 'schema'");
  if (!check) return Wrap(path, check.error());
  if (sqlite3_step(check->get()) != SQLITE_ROW ||
      sqlite3_column_int64(check->get(), 0) != kSchemaVersion)
    return Errorf("{}: unknown schema version (expected {})", path, kSchemaVersion);

  // This pairs each cached member with its SQL so that one loop prepares them all. On a failure
  // the ones already prepared stay held, and the destructor finalizes them.
  struct {
    Stmt* stmt;
    const char* sql;
  } statements[] = {
      {&insert_post_,
       "INSERT INTO posts(idx, source, timestamp, tags, post) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&forget_posts_, "DELETE FROM posts WHERE idx < ?1"},
      {&insert_object_, "INSERT INTO objects(id, size, data) VALUES(?1, ?2, ?3)"},
      {&forget_object_, "DELETE FROM objects WHERE id = ?1"},
      {&read_post_, "SELECT post FROM posts WHERE idx = ?1"},
  };
  for (auto& [stmt, sql] : statements) {
    Result<Stmt> s = Prepare(sql);
    if (!s) return Wrap(path, s.error());
    *stmt = std::move(*s);
  }
  return {};
}

Result<RestoredState> SQLiteStorage::Restore(int64_t ring_size) {
  MutexLock lock(mu_);
  RestoredState state;
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The board id is 64 random bits, kept as an integer like the epoch.
  const std::string fixed = fmt::format(
      "INSERT OR IGNORE INTO blackboard(key, value) VALUES('epoch_ns', {});"
      "INSERT OR IGNORE INTO blackboard(key, value) VALUES('board_id', {});",
      now_ns, static_cast<int64_t>(RandomBoardBits()));
  if (Status s = Exec(fixed.c_str(), "restore"); !s) return s.error();

  // The query returns one row of four scalar subqueries; max(idx) and the newest timestamp are
  // NULL when the posts table is empty.
  Result<Stmt> q = Prepare(
      "SELECT (SELECT value FROM blackboard WHERE key = 'epoch_ns'),"
      " (SELECT max(idx) FROM posts),"
      " (SELECT timestamp FROM posts ORDER BY idx DESC LIMIT 1),"
      " (SELECT value FROM blackboard WHERE key = 'board_id')");
  if (!q) return Wrap("restore", q.error());
  if (sqlite3_step(q->get()) != SQLITE_ROW) return Failure("restore");
  state.epoch_ns = sqlite3_column_int64(q->get(), 0);
  state.board_id = BoardIdText(static_cast<uint64_t>(sqlite3_column_int64(q->get(), 3)));
  // With no posts, next_index and last_timestamp keep the values RestoredState starts with.
  if (sqlite3_column_type(q->get(), 1) != SQLITE_NULL) {
    state.next_index = sqlite3_column_int64(q->get(), 1) + 1;
    state.last_timestamp = static_cast<float>(sqlite3_column_double(q->get(), 2));
  }

  // The newest `ring_size` posts, as far as they are stored: a ring larger
  // than the last run's, or one whose older posts a retention setting
  // deleted, starts with fewer. Nothing is deleted here, whatever the size.
  state.first_index = std::max<int64_t>(0, state.next_index - ring_size);
  // This moves the start up to the oldest post still stored. If retention kept only 900 onward,
  // 744 becomes 900. If nothing is stored at or above it, the ring starts empty at next_index.
  Result<Stmt> low = Prepare("SELECT min(idx) FROM posts WHERE idx >= ?1");
  if (!low) return Wrap("restore", low.error());
  sqlite3_bind_int64(low->get(), 1, state.first_index);
  if (sqlite3_step(low->get()) != SQLITE_ROW) return Failure("restore");
  if (sqlite3_column_type(low->get(), 0) != SQLITE_NULL) {
    state.first_index = sqlite3_column_int64(low->get(), 0);
  } else {
    state.first_index = state.next_index;
  }
  Result<Stmt> posts = Prepare("SELECT idx, post FROM posts WHERE idx >= ?1 ORDER BY idx");
  if (!posts) return Wrap("restore", posts.error());
  sqlite3_bind_int64(posts->get(), 1, state.first_index);
  int rc;
  while ((rc = sqlite3_step(posts->get())) == SQLITE_ROW) {
    // Indices are dense; a hole means the file was changed by hand.
    if (sqlite3_column_int64(posts->get(), 0) !=
        state.first_index + static_cast<int64_t>(state.posts.size()))
      return Errorf("restore: post {} is missing",
                    state.first_index + static_cast<int64_t>(state.posts.size()));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(posts->get(), 1));
    // The length comes from sqlite3_column_bytes, so the copy is exact rather than cut at an
    // embedded NUL.
    state.posts.emplace_back(text ? text : "", sqlite3_column_bytes(posts->get(), 1));
  }
  if (rc != SQLITE_DONE) return Failure("restore");
  // The rows must run all the way to next_index - 1. With first_index 744 and next_index 1000, 256
  // posts are needed; only 250 report post 994 as missing.
  if (static_cast<int64_t>(state.posts.size()) != state.next_index - state.first_index)
    return Errorf("restore: post {} is missing",
                  state.first_index + static_cast<int64_t>(state.posts.size()));

  // Every stored object is read, in seq order, whatever the ring size.
  Result<Stmt> objects = Prepare("SELECT id, data FROM objects ORDER BY seq");
  if (!objects) return Wrap("restore", objects.error());
  while ((rc = sqlite3_step(objects->get())) == SQLITE_ROW) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(objects->get(), 0));
    // sqlite3_column_blob returns NULL for a zero-length blob, hence the "" fallback.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(objects->get(), 1));
    const int size = sqlite3_column_bytes(objects->get(), 1);
    state.objects.push_back(
        {id ? id : "", std::make_shared<const std::string>(data ? data : "", size)});
  }
  if (rc != SQLITE_DONE) return Failure("restore");
  return state;
}

Status SQLiteStorage::Apply(const StorageBatch& batch) {
  for (const StoredPost& p : batch.posts) {
    sqlite3_stmt* s = insert_post_.get();
    // `tags` must outlive the Step below, because parameter 4 is bound to its bytes with
    // SQLITE_STATIC.
    const std::string tags = TagsJson(p.tags);
    sqlite3_bind_int64(s, 1, p.idx);
    sqlite3_bind_text(s, 2, p.source.data(), static_cast<int>(p.source.size()), SQLITE_STATIC);
    sqlite3_bind_double(s, 3, p.timestamp);
    sqlite3_bind_text(s, 4, tags.data(), static_cast<int>(tags.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 5, p.wire.data(), static_cast<int>(p.wire.size()), SQLITE_STATIC);
    if (Status st = Step(s, "write post"); !st) return st;
  }
  if (options_.retain_posts > 0 && !batch.posts.empty()) {
    // For example, retain_posts 100 and a batch ending at post 499 give 400: posts 0 to 399 are
    // deleted and 400 to 499 stay. 0 or less means nothing is yet old enough to delete.
    const int64_t keep_from =
        batch.posts.back().idx + 1 - std::max<int64_t>(1, options_.retain_posts);
    if (keep_from > 0) {
      sqlite3_bind_int64(forget_posts_.get(), 1, keep_from);
      if (Status st = Step(forget_posts_.get(), "forget posts"); !st) return st;
    }
  }
  for (const StoredObject& o : batch.objects) {
    sqlite3_stmt* s = insert_object_.get();
    sqlite3_bind_text(s, 1, o.id.data(), static_cast<int>(o.id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, static_cast<int64_t>(o.data->size()));
    sqlite3_bind_blob64(s, 3, o.data->data(), o.data->size(), SQLITE_STATIC);
    // A duplicate id fails the UNIQUE constraint here, and Commit then rolls the whole batch back.
    if (Status st = Step(s, "write object"); !st) return st;
  }
  // Forgets run after inserts, so an id both stored and forgotten in one batch ends up absent. An
  // id that is not stored deletes nothing and is no error.
  for (const std::string& id : batch.forgotten_objects) {
    sqlite3_bind_text(forget_object_.get(), 1, id.data(), static_cast<int>(id.size()),
                      SQLITE_STATIC);
    if (Status st = Step(forget_object_.get(), "forget object"); !st) return st;
  }
  return {};
}

Status SQLiteStorage::Commit(const StorageBatch& batch) {
  // An empty batch returns at once, with no lock taken and no transaction opened.
  if (batch.Empty()) return {};
  MutexLock lock(mu_);
  if (Status s = Exec("BEGIN IMMEDIATE", "begin"); !s) return Wrap("storage", s.error());
  Status applied = Apply(batch);
  if (applied) applied = Exec("COMMIT", "commit");
  if (!applied) {
    // A failed COMMIT may have rolled back already; then this is a no-op.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return Wrap("storage", applied.error());
  }
  return {};
}

Status SQLiteStorage::SaveGroups(const std::vector<StoredGroup>& changed,
                                 const std::vector<std::string>& removed) {
  std::lock_guard lock(mu_);
  if (Status s = Exec("BEGIN IMMEDIATE", "begin"); !s) return Wrap("storage", s.error());
  Status done;
  // These statements are prepared on each call. If either prepare fails, `done` holds the error,
  // both loops are skipped and the transaction is rolled back.
  Result<Stmt> put = Prepare("INSERT OR REPLACE INTO groups(name, state) VALUES(?, ?)");
  Result<Stmt> drop = Prepare("DELETE FROM groups WHERE name = ?");
  if (!put) done = put.error();
  if (done && !drop) done = drop.error();
  // INSERT OR REPLACE overwrites the state of a name that already exists. Removals run after
  // saves, so a name in both lists ends up removed.
  for (size_t i = 0; done && i < changed.size(); ++i) {
    sqlite3_bind_text(put->get(), 1, changed[i].name.data(),
                      static_cast<int>(changed[i].name.size()), SQLITE_STATIC);
    sqlite3_bind_text(put->get(), 2, changed[i].state.data(),
                      static_cast<int>(changed[i].state.size()), SQLITE_STATIC);
    done = Step(put->get(), "save group");
  }
  for (size_t i = 0; done && i < removed.size(); ++i) {
    sqlite3_bind_text(drop->get(), 1, removed[i].data(), static_cast<int>(removed[i].size()),
                      SQLITE_STATIC);
    done = Step(drop->get(), "remove group");
  }
  if (done) done = Exec("COMMIT", "commit");
  if (!done) {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return Wrap("storage", done.error());
  }
  return {};
}

Result<std::vector<StoredGroup>> SQLiteStorage::LoadGroups() {
  std::lock_guard lock(mu_);
  // Rows come back sorted by name; an empty table gives an empty vector.
  Result<Stmt> q = Prepare("SELECT name, state FROM groups ORDER BY name");
  if (!q) return Wrap("storage", q.error());
  std::vector<StoredGroup> out;
  int rc;
  while ((rc = sqlite3_step(q->get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q->get(), 0));
    const auto* state = reinterpret_cast<const char*>(sqlite3_column_text(q->get(), 1));
    out.push_back({name ? name : "", state ? state : ""});
  }
  if (rc != SQLITE_DONE) return Failure("storage: load groups");
  return out;
}

Result<std::optional<std::string>> SQLiteStorage::ReadPost(int64_t idx) {
  // Without keep_history this returns nullopt without touching the file, even when the post is
  // still stored.
  if (!options_.keep_history) return std::optional<std::string>();  // served from the ring only
  MutexLock lock(mu_);
  sqlite3_stmt* s = read_post_.get();
  sqlite3_bind_int64(s, 1, idx);
  const int rc = sqlite3_step(s);
  std::optional<std::string> wire;
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // The text is copied before sqlite3_reset, because reset invalidates the column pointers. A
    // missing post gives nullopt.
    wire.emplace(text ? text : "", sqlite3_column_bytes(s, 0));
  }
  sqlite3_reset(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failure("storage: read post");
  return wire;
}

Result<std::optional<int64_t>> SQLiteStorage::OldestStored() {
  if (!options_.keep_history) return std::optional<int64_t>();
  MutexLock lock(mu_);
  Result<Stmt> q = Prepare("SELECT min(idx) FROM posts");
  if (!q) return q.error();
  if (sqlite3_step(q->get()) != SQLITE_ROW) return Failure("storage: oldest post");
  // The table is empty, so min(idx) is NULL.
  if (sqlite3_column_type(q->get(), 0) == SQLITE_NULL) return std::optional<int64_t>();
  return std::optional<int64_t>(sqlite3_column_int64(q->get(), 0));
}

// Takes the directory's lock, or says why not.
Result<int> LockDirectory(const std::string& dir) {
  std::error_code ec;
  // This succeeds when the directory already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("data directory {}: {}", dir, ec.message());
  const std::string path = (std::filesystem::path(dir) / "vesk.lock").string();
  // O_CLOEXEC keeps child processes from inheriting the descriptor, and with it the lock. The lock
  // file itself stays behind; the lock ends when the descriptor is closed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("data directory {}: {}: {}", dir, path, std::strerror(errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Errorf("data directory {} is in use by another server (lock held on {})", dir, path);
    return Errorf("data directory {}: lock {}: {}", dir, path, std::strerror(err));
  }
  return fd;
}

}  // namespace

Result<bool> ParseSyncSetting(const std::string& text) {
  if (text.empty() || text == "normal") return false;
  if (text == "full") return true;
  return Errorf("server.sync: unknown value \"{}\" (normal or full)", text);
}

Result<std::shared_ptr<Storage>> OpenSQLiteStorage(const SQLiteOptions& options) {
  if (options.dir.empty()) return Error("data directory: no path given");
  // The lock is taken before the database is touched, so a second server fails without opening it.
  // If Open fails, the storage is destroyed, and closing its descriptor releases the lock.
  Result<int> fd = LockDirectory(options.dir);
  if (!fd) return fd.error();
  auto storage = std::make_shared<SQLiteStorage>(options, *fd);
  if (Status s = storage->Open(); !s) return Wrap("data directory " + options.dir, s.error());
  return std::shared_ptr<Storage>(std::move(storage));
}

}  // namespace vesk::server
