// The storage behind the ring and the object store: where a durable
// blackboard keeps its posts, its objects and its epoch, so that they survive
// a restart. Memory only (no storage) is the default; a backend is built from
// the server's data settings (SQLite in a data directory today; a replicated
// log later), and nothing above this interface knows which one it is.
//
// What a backend holds:
//   - a log of posts with dense indices 0, 1, 2, ..., each as its compact wire
//     form with the index and timestamp the ring gave it;
//   - objects, each an id and its bytes, in upload order;
//   - the epoch: the wall-clock time at which the blackboard began, fixed at
//     the first start, so that timestamps keep increasing across restarts;
//   - the board id: the blackboard's identity, also made at the first start.
// Writes come in batches, one commit each (one transaction, or one group of
// acknowledged appends): when Commit returns success everything in the batch
// is durable as the backend's sync setting promises; on failure nothing of it
// is (a batch is all or nothing), and the caller acknowledges nothing.
// Retention: stored posts are deleted only as a retention setting asks (the
// ring's size never deletes anything: a restart with another size finds every
// post); objects that the object store collected are deleted when a batch
// names them.
//
// Abstract so that a fault can be injected in tests, and so that a second
// backend can be added; the real implementation is SQLiteStorage.
//
// Threads: every method may be called from any thread; a backend serialises
// its own work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vesk::server {

struct StoredPost {
  int64_t idx = 0;  // the full 64-bit index (the wire form holds its low 32 bits)
  std::string source;
  float timestamp = 0;
  std::vector<std::string> tags;
  std::string wire;  // the compact JSON form, as /read sends it
};

struct StoredObject {
  std::string id;
  std::shared_ptr<const std::string> data;
};

// One commit's worth of changes.
struct StorageBatch {
  std::vector<StoredPost> posts;  // appended, consecutive ascending indices
  // The oldest index the ring still holds after this batch: posts below it are
  // forgotten (unless history is kept). Negative: nothing to forget.
  int64_t oldest_held = -1;
  std::vector<StoredObject> objects;           // added, in upload order
  std::vector<std::string> forgotten_objects;  // ids collected by the object store

  bool Empty() const {
    return posts.empty() && oldest_held < 0 && objects.empty() && forgotten_objects.empty();
  }
  // Appends `other`'s changes after this batch's.
  void Merge(StorageBatch&& other);
};

// One work group's saved state (server/work_groups.h): its name and an
// opaque text that the groups alone read.
struct StoredGroup {
  std::string name;
  std::string state;
};

// What a restart finds.
struct RestoredState {
  int64_t epoch_ns = 0;               // wall-clock nanoseconds since 1970 when the blackboard began
  int64_t next_index = 0;             // the index the next post receives
  float last_timestamp = 0;           // the newest post's timestamp (0 without posts)
  std::vector<std::string> posts;     // wire forms of the newest posts, oldest first
  int64_t first_index = 0;            // the index of posts.front()
  std::vector<StoredObject> objects;  // every object held, oldest upload first
  std::string board_id;               // the blackboard's identity; "" when the backend keeps none
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Reads back what the backend holds: the epoch and the board id (both fixed
  // now if this is the first start), the next index, the newest `ring_size`
  // posts and every object. Called once, before the first Commit.
  virtual Result<RestoredState> Restore(int64_t ring_size) = 0;

  // Makes `batch` durable, all or nothing. Fails with a plain message ("disk
  // full: ...") that the server may send to a client.
  virtual Status Commit(const StorageBatch& batch) = 0;

  // The wire form of the post with index `idx`, or nullopt when the backend
  // does not hold it (forgotten, or history not kept).
  virtual Result<std::optional<std::string>> ReadPost(int64_t idx) = 0;

  // True when posts older than the ring stay in the backend.
  virtual bool KeepsHistory() const = 0;

  // The lowest index the backend holds a post for; nullopt when it holds
  // none, or does not keep history.
  virtual Result<std::optional<int64_t>> OldestStored() { return std::optional<int64_t>(); }
  // The work groups' state, kept beside the posts: SaveGroups writes
  // `changed` (replacing a group saved under the same name) and forgets
  // `removed`, in one commit; LoadGroups gives every group saved, by name. A
  // storage that keeps no groups takes and gives none.
  virtual Status SaveGroups(const std::vector<StoredGroup>& changed,
                            const std::vector<std::string>& removed) {
    (void)changed;
    (void)removed;
    return {};
  }
  virtual Result<std::vector<StoredGroup>> LoadGroups() { return std::vector<StoredGroup>(); }

  // Commit, remembering the outcome: from a failed commit until the next one
  // that succeeds, Failure() gives the failure's message (health checks
  // report it); "" while commits succeed. An empty batch changes nothing.
  Status CommitRecorded(const StorageBatch& batch);
  std::string Failure() const;

 private:
  mutable Mutex failure_mu_;
  std::string failure_ GUARDED_BY(failure_mu_);
};

// Groups the commits of many callers into few: Submit queues a batch and
// returns at once; one thread takes everything queued, commits it as one batch
// and then calls every `done` of the group with the outcome, in submission
// order. A `done` runs on that thread and must not block for long.
class GroupCommitter {
 public:
  using Done = std::function<void(Status)>;
  explicit GroupCommitter(std::shared_ptr<Storage> storage);
  ~GroupCommitter();  // commits what is queued, then ends the thread
  GroupCommitter(const GroupCommitter&) = delete;
  GroupCommitter& operator=(const GroupCommitter&) = delete;

  // `done` may be empty (nothing to tell, as for deletions).
  void Submit(StorageBatch batch, Done done);

 private:
  void Run();

  const std::shared_ptr<Storage> storage_;
  Mutex mu_;
  CondVar wake_;
  std::vector<std::pair<StorageBatch, Done>> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace vesk::server
