/*
 * Holds uploaded objects in memory, keyed by random 128-bit hex ids, and keeps their insertion
 * order and a running byte count. Each Enter adds an object and, once the byte count passes
 * CollectionThreshold, GC drops the oldest objects until the total falls below the target. Put
 * enters an object at once. With a storage attached by UseStorage, PutAsync enters it only after
 * the GroupCommitter has committed it, then submits the ids of collected objects to be forgotten.
 * Freed bytes and log lines are kept until after the mutex is released.
 */
#include "server/object_store.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/mutex.h"

namespace vesk::server {
namespace {

// The target in bytes: `gib` shifted left by 30 bits, wrapping in 64 bits as
// the setting's integer type does (done unsigned, where wrapping is defined).
int64_t TargetBytes(int64_t gib) { return static_cast<int64_t>(static_cast<uint64_t>(gib) << 30); }

}  // namespace

uint64_t CollectionThreshold(int64_t target_gib, int64_t gc_percent) {
  // For example, a target of 1 GiB with a gc_percent of 100 gives 2^30 * 2 = 2147483648 bytes.
  const double product =
      static_cast<double>(TargetBytes(target_gib)) * (1 + static_cast<double>(gc_percent) / 100.0);
  // A zero or negative target, or a gc_percent of -100 or below, gives 0, so every Enter collects.
  if (!(product > 0)) return 0;
  // 2^64: converting a double at or above it is undefined, and no store can
  // hold that much anyway.
  if (product >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

std::string NewObjectID() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop keeps filling from where it
  // stopped, and retries after a signal interrupt.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Fatalf("unable to draw an object id: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(2 * sizeof raw, '0');
  for (size_t i = 0; i < sizeof raw; ++i) {
    // The high nibble comes first, so byte 0xa7 becomes "a7". The id is always 32 lowercase hex
    // characters.
    id[2 * i] = kHex[raw[i] >> 4];
    id[2 * i + 1] = kHex[raw[i] & 0xf];
  }
  return id;
}

ObjectStore::ObjectStore(config::ConfigSource settings)
    : settings_(settings ? std::move(settings) : config::FixedConfig()) {}

// Destroys the committer before any other member goes, whatever their declaration order.
ObjectStore::~ObjectStore() { committer_.reset(); }

ObjectTotals ObjectStore::Enter(std::string id, ObjectBytes bytes,
                                std::vector<ObjectBytes>& dropped,
                                std::vector<std::string>* forgotten) {
  // Caller holds mu and has made sure id is not yet present. emplace would leave a held object in
  // place while still counting the new bytes.
  curr_size += bytes->size();
  objects.emplace(id, std::move(bytes));
  order.push_back(std::move(id));
  // Settings are read on every insert, so a changed target or percentage applies to the next
  // object.
  const std::shared_ptr<const config::Config> cfg = settings_();
  if (curr_size > CollectionThreshold(cfg->ObjectStoreTargetGiB, cfg->ObjectStoreGC)) {
    return GC(dropped, cfg->ObjectStoreTargetGiB, forgotten);
  }
  return {};
}

namespace {

// Said once the store's lock is released: nothing logs under it.
void LogCollection(const ObjectTotals& removed) {
  if (removed.objects > 0) {
    log::Infof("garbage collected {} bytes from {} objects", removed.bytes, removed.objects);
  }
}

}  // namespace

std::string ObjectStore::Put(std::string data) {
  auto bytes = std::make_shared<const std::string>(std::move(data));
  // The dropped bytes are kept alive until this vector is destroyed at return, after the lock
  // block, so freeing large objects never happens under mu.
  std::vector<ObjectBytes> dropped;  // freed after `mu` is released
  std::string id = NewObjectID();
  ObjectTotals collected;
  {
    MutexLock lock(mu);
    // A repeat among 2^128 ids is not expected, but replacing a held object
    // would break the size count, so draw again.
    while (objects.contains(id)) id = NewObjectID();
    collected = Enter(id, std::move(bytes), dropped, nullptr);
  }
  LogCollection(collected);
  return id;
}

void ObjectStore::UseStorage(std::shared_ptr<Storage> storage, std::vector<StoredObject> restored) {
  std::vector<ObjectBytes> dropped;
  std::vector<std::string> forgotten;
  ObjectTotals collected;
  {
    MutexLock lock(mu);
    for (StoredObject& o : restored) {
      // Restored objects are entered in their stored order, so collection drops the oldest first,
      // the same as it would have at runtime.
      ObjectTotals c = Enter(std::move(o.id), std::move(o.data), dropped, &forgotten);
      collected.bytes += c.bytes;
      collected.objects += c.objects;
    }
  }
  LogCollection(collected);
  // The committer exists only from here on, so the restore above submits nothing until the
  // collected ids are batched below.
  committer_ = std::make_unique<GroupCommitter>(std::move(storage));
  if (!forgotten.empty()) {
    StorageBatch batch;
    batch.forgotten_objects = std::move(forgotten);
    committer_->Submit(std::move(batch), nullptr);
  }
}

void ObjectStore::PutAsync(std::string data, std::function<void(Result<std::string>)> done) {
  // Without a storage this falls back to Put, and done runs on the calling thread.
  if (!committer_) return done(Put(std::move(data)));
  auto bytes = std::make_shared<const std::string>(std::move(data));
  std::string id = NewObjectID();
  {
    MutexLock lock(mu);
    while (objects.contains(id)) id = NewObjectID();
  }
  StorageBatch batch;
  batch.objects.push_back({id, bytes});
  // Commits finish in submission order on one thread, so objects are entered
  // in the order of their rows on disk, which a restart follows.
  GroupCommitter* committer = committer_.get();
  committer->Submit(std::move(batch),
                    [this, committer, id, bytes, done = std::move(done)](Status committed) {
                      // On a failed commit nothing is entered, so the store and the disk stay in
                      // step.
                      if (!committed) return done(committed.error());
                      std::vector<ObjectBytes> dropped;
                      std::vector<std::string> forgotten;
                      ObjectTotals collected;
                      {
                        MutexLock lock(mu);
                        collected = Enter(id, bytes, dropped, &forgotten);
                      }
                      LogCollection(collected);
                      if (!forgotten.empty()) {
                        StorageBatch forget;
                        forget.forgotten_objects = std::move(forgotten);
                        // Collected ids are submitted after the lock is released, asking the
                        // storage to forget them. There is no completion callback.
                        committer->Submit(std::move(forget), nullptr);
                      }
                      done(id);
                    });
}

ObjectTotals ObjectStore::GC(std::vector<ObjectBytes>& dropped, int64_t target_gib,
                             std::vector<std::string>* forgotten) {
  const int64_t target = TargetBytes(target_gib);
  const int64_t total = static_cast<int64_t>(curr_size);
  ObjectTotals removed;
  // order holds ids oldest first, so the oldest objects go first. At least one object is always
  // dropped. For example, with 3 GiB held and a 1 GiB target, removal continues until fewer than 1
  // GiB remain.
  while (!order.empty()) {
    auto it = objects.find(order.front());
    removed.bytes += static_cast<int64_t>(it->second->size());
    ++removed.objects;
    dropped.push_back(std::move(it->second));
    objects.erase(it);
    if (forgotten) forgotten->push_back(std::move(order.front()));
    order.pop_front();
    if (total - removed.bytes < target) break;
  }
  curr_size -= static_cast<uint64_t>(removed.bytes);
  ++collections;
  // collections and collected_bytes are lifetime totals, which Count reports.
  collected_bytes += removed.bytes;
  return removed;
}

Result<ObjectBytes> ObjectStore::Get(std::string_view oid) const {
  MutexLock lock(mu);
  auto it = objects.find(oid);
  if (it == objects.end()) return Error("not found");
  return it->second;
}

ObjectTotals ObjectStore::Metrics() const {
  MutexLock lock(mu);
  ObjectTotals totals;
  // Recounts the map on every call. Count instead reports the running curr_size.
  for (const auto& [id, bytes] : objects) {
    totals.bytes += static_cast<int64_t>(bytes->size());
    ++totals.objects;
  }
  return totals;
}

ObjectStore::Counts ObjectStore::Count() const {
  MutexLock lock(mu);
  return {static_cast<int64_t>(curr_size), static_cast<int64_t>(objects.size()), collections,
          collected_bytes};
}

uint64_t ObjectStore::CurrSize() const {
  MutexLock lock(mu);
  return curr_size;
}

}  // namespace vesk::server
