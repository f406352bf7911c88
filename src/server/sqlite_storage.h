// The SQLite backend of the storage: one database file, vesk.db, in a data
// directory, in WAL mode, with a table of posts, a table of objects and a
// table of settings of the blackboard itself (its epoch). docs/storage.md
// describes the schema for people who query the file.
//
// A data directory belongs to one server at a time: opening takes an
// exclusive flock(2) on vesk.lock in the directory, held until the storage is
// destroyed (or the process ends), and a second opener is refused.
//
// Sync: "normal" survives a crash of the process (a commit is in the WAL file
// before it returns); "full" also survives power loss (fsync at every
// commit).
//
// Threads: every method may be called from any thread; one mutex serialises
// the use of the connection.
#pragma once

#include <memory>
#include <string>

#include "server/storage.h"

namespace vesk::server {

struct SQLiteOptions {
  std::string dir;  // created (with its parents) when missing
  bool sync_full = false;
  bool keep_history = false;
  // A bound on the database file, in pages (0: none): past it a commit fails
  // as on a full disk. Tests use it to fill the "disk".
  int64_t max_pages = 0;
  // Keep only the newest this many posts (0: keep every post). The only thing
  // that ever deletes a stored post; at least the newest post always stays,
  // so that the index sequence carries on.
  int64_t retain_posts = 0;
};

// Parses the sync setting: "" or "normal" gives false, "full" true; anything
// else fails with a message naming the accepted values.
Result<bool> ParseSyncSetting(const std::string& text);

// Opens (creating when missing) the database in `options.dir`. Fails with a
// message that names the directory: not creatable or not writable, in use by
// another server, or holding a file that is not a vesk database.
Result<std::shared_ptr<Storage>> OpenSQLiteStorage(const SQLiteOptions& options);

}  // namespace vesk::server
