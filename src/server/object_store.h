// The object store: payload bytes held in memory apart from the ring, each
// under a fresh random id, bounded by collecting the oldest objects.
//
// After each upload the store compares the bytes it holds with a threshold
// that lies ObjectStoreGC percent above the target of ObjectStoreTargetGiB
// (both read from the store's settings source at every upload); above it, a collection
// removes objects from the oldest end until fewer than target bytes remain.
// The newest object takes part like any other, so an upload at least as large
// as the target is collected by its own upload.
//
// Object bytes are never changed once stored and are handed out as shared,
// read-only strings: a reply that holds them keeps them alive even when a
// collection removes the object meanwhile.
//
// Durable (UseStorage): an upload is committed to the storage before it is
// entered and answered, uploads that arrive together are committed together,
// and what a collection removes is deleted from the storage with the next
// commit (a restart collects anew whatever a crash left above the target).
//
// Threads: every method may be called from any thread; one mutex serialises
// them, and an upload holds it across its whole collection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "server/storage.h"

namespace vesk::server {

// Bytes of one object, shared read-only with the replies that send them.
using ObjectBytes = std::shared_ptr<const std::string>;

// A number of bytes in a number of objects: the store's totals, or what one
// collection removed.
struct ObjectTotals {
  int64_t bytes = 0;
  int64_t objects = 0;
};

// The held bytes above which an upload starts a collection: the target of
// `target_gib` units of 2^30 bytes (64-bit, wrapping like any 64-bit shift),
// times 1 + `gc_percent` / 100 in double precision, truncated toward zero. A
// negative product gives 0; a product beyond the 64-bit range gives the largest
// value (no upload ever collects).
uint64_t CollectionThreshold(int64_t target_gib, int64_t gc_percent);

// 32 lowercase hexadecimal characters spelling 16 bytes from getrandom(2), each
// byte high half first. Ends the process with a fatal log line when the system
// cannot supply random bytes (the store has no error path for it).
std::string NewObjectID();

class ObjectStore {
 public:
  // Reads the target and the collection percentage from `settings` at every
  // upload; null means the built-in defaults.
  explicit ObjectStore(config::ConfigSource settings = nullptr);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Stores `data` (moved, not copied) under a new id, collects when the held
  // bytes now exceed the threshold, and returns the id. Never fails. A
  // collection writes one info line "garbage collected <bytes> bytes from
  // <objects> objects".
  std::string Put(std::string data);

  // Makes the store durable: enters `restored` (oldest first) as if uploaded
  // in that order, collecting as an upload would, and from now on commits
  // every upload of PutAsync to `storage`. Call once, before any upload.
  void UseStorage(std::shared_ptr<Storage> storage, std::vector<StoredObject> restored);

  // Put for uploads that must not wait: `done` receives the new id once the
  // object is stored (and committed, when durable), or the storage's error, in
  // which case nothing is stored. Without a storage, `done` runs before this
  // returns; with one, on the committing thread.
  void PutAsync(std::string data, std::function<void(Result<std::string>)> done);

  // The bytes stored under `oid`, or the error "not found".
  Result<ObjectBytes> Get(std::string_view oid) const;

  // The sum of the lengths of every held object, and the number of objects.
  ObjectTotals Metrics() const;

  // Bytes held, as the uploads and collections have counted them.
  uint64_t CurrSize() const;

  // What the store holds and has collected, from its running counts (no walk
  // over the objects).
  struct Counts {
    int64_t bytes = 0;        // held now
    int64_t objects = 0;      // held now
    int64_t collections = 0;  // collections run since start
    int64_t collected_bytes = 0;
  };
  Counts Count() const;

 private:
  // Removes objects from the oldest end until fewer than `target_gib`'s bytes
  // remain (at least one object when any is held) and returns what it removed.
  // The removed bytes are moved to `dropped`, so that the caller frees them
  // after releasing `mu`; their ids to `forgotten` when given. Caller holds `mu`.
  ObjectTotals GC(std::vector<ObjectBytes>& dropped, int64_t target_gib,
                  std::vector<std::string>* forgotten = nullptr) REQUIRES(mu);

  // Enters an object and collects when past the threshold; ids of the
  // collected objects go to `forgotten`. Caller holds `mu`.
  // Gives what a collection removed (nothing when none ran).
  ObjectTotals Enter(std::string id, ObjectBytes bytes, std::vector<ObjectBytes>& dropped,
                     std::vector<std::string>* forgotten) REQUIRES(mu);

  // Looks ids up without building a string from the routed path value.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const config::ConfigSource settings_;
  mutable Mutex mu;
  std::unordered_map<std::string, ObjectBytes, IdHash, std::equal_to<>> objects GUARDED_BY(mu);
  // Ids in upload order, oldest first. Uploads are numbered under `mu`, so
  // this is the order of their timestamps and a collection needs no sort.
  std::deque<std::string> order GUARDED_BY(mu);
  uint64_t curr_size GUARDED_BY(mu) = 0;
  int64_t collections GUARDED_BY(mu) = 0;
  int64_t collected_bytes GUARDED_BY(mu) = 0;
  // Set once by UseStorage, before uploads; destroyed first, so that no commit
  // callback outlives the members above.
  std::unique_ptr<GroupCommitter> committer_;
};

}  // namespace vesk::server
