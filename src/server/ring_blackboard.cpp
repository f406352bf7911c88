// The worker drains its queue in batches: it swaps the whole queue out under
// the queue lock and serves the batch without holding it. When the queue runs
// dry it spins briefly (operations usually come in bursts, and waking a
// sleeping thread costs far more than a short spin), then sleeps; senders
// signal it only when it sleeps. The queue is unbounded but holds at most one
// operation per connection, because a connection waits for each reply before
// it sends the next operation.
//
// A write takes one of three paths, chosen at creation:
// - memory: the writer's own thread (WriteNow) stamps the post, stores it,
//   prints its row and publishes it under the write lock, so that a write
//   never waits for the worker; the worker only wakes the readers (OpWake);
// - durable (a Storage): the worker stamps each run of writes it drained,
//   commits them as one batch, then stores, prints and replies as above;
// - shared log: the worker hands the post to the log, which numbers it; every
//   post the log delivers, from any server, comes back as an OpApply and is
//   stored in index order, and the write is answered (OpAwait) once the ring
//   holds its index.
// On every path a stored post is then published (the length readers see is
// raised only once its slot holds it) and wakes the waiting readers
// (WakeReaders).
#include "server/ring_blackboard.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/spin_wait.h"
#include "server/shared_log.h"
#include "server/terminal.h"
#include "vornax/codec.h"

namespace vesk::server {

// How long the worker spins on an empty queue before it sleeps.
// Measured with bench/http_load.sh on two cores: long enough to catch the next
// operation of a busy server, short enough not to starve the I/O thread.
constexpr auto kSpin = std::chrono::microseconds(20);
// A batch read examines at most this many posts before it answers, so that a
// filter that matches nothing costs a bounded amount of worker time.
constexpr int64_t kMaxScan = 1 << 16;
// The most posts a follower is given at a time.
constexpr size_t kFollowBatch = 256;

using Clock = std::chrono::steady_clock;

// The most slots a reader copies under one hold of the slot lock, so that a
// long scan never keeps the worker from storing for long.
constexpr int64_t kScanChunk = 64;

struct Waiter;
using Deadlines = std::multimap<Clock::time_point, std::shared_ptr<Waiter>>;

// A batch read waiting for a matching post. Everything below `cursor` has
// been examined. Guarded by the waiting list's lock.
struct Waiter {
  std::shared_ptr<PostsRequest> request;
  int64_t cursor = 0;
  bool done = false;
  Deadlines::iterator due;  // its entry in the deadlines
};

struct Following {
  std::shared_ptr<Follower> follower;
  int64_t cursor = 0;
  bool busy = false;  // its last batch has not been taken yet
};

struct ringBlackboard::State {
  State(int64_t size, std::shared_ptr<ConsoleTable> table)
      : ring_size(size), posts(static_cast<size_t>(size)), console(std::move(table)) {}

  // Set at creation, then read-only.
  std::chrono::system_clock::time_point startup_wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point startup = std::chrono::steady_clock::now();

  // The worker's, except on the memory path, where writers change `index`
  // under write_mu; the worker then goes by `published` (posts is also read
  // by readers under slots_mu).
  int64_t index = 0;
  // Every index from here up to `index` that still fits in the ring is held;
  // below it the slots may be empty or stale (a shared log followed from its
  // oldest post, or one that skipped posts; a ring restored larger than before).
  int64_t first = 0;
  const int64_t ring_size;  // the number of slots
  // Held by the writers while they store a post, and by readers while they copy.
  mutable Mutex slots_mu;
  std::vector<vornax::PostRef> posts GUARDED_BY(slots_mu);
  std::shared_ptr<ConsoleTable> console;
  std::shared_ptr<Storage> storage;  // null: memory only

  // With a shared log: the log, and the writes waiting for their index to
  // arrive from it (worker only).
  std::shared_ptr<SharedLog> log;
  std::multimap<int64_t, OpReply> awaiting;
  std::weak_ptr<State> self;
  float follow_last = 0;  // the follower's newest timestamp (the log's thread only)

  // The memory path's writers take turns under it: stamp, store, row, publish.
  Mutex write_mu;
  // How many followers the worker feeds; a writer on another thread asks the
  // worker to feed them (set before a new follower looks at the length).
  std::atomic<size_t> follower_count{0};
  // What readers on other threads go by: `index` and `first`, raised once the
  // slots hold the posts below them.
  std::atomic<int64_t> published{0};
  std::atomic<int64_t> published_first{0};
  // Worker only: every post below this index has been shown to the waiting
  // batch reads.
  int64_t woken = 0;
  // An OpWake is queued and has not yet looked at the length: writers on the
  // memory path need not queue another.
  std::atomic<bool> wake_queued{false};

  Mutex queue_mu;
  std::vector<BlackboardOp> queue GUARDED_BY(queue_mu);
  bool sleeping GUARDED_BY(queue_mu) = false;
  bool stop GUARDED_BY(queue_mu) = false;
  CondVar wake;
  std::atomic<bool> pending{false};  // a hint for the spinning worker; queue decides

  // Waiting batch reads, parked by any thread and answered by the worker.
  Mutex wait_mu;  // also guards each waiter's own fields
  std::vector<std::shared_ptr<Waiter>> waiters GUARDED_BY(wait_mu);
  Deadlines deadlines GUARDED_BY(wait_mu);
  // When the worker's sleep ends at the latest (max: it sleeps until woken);
  // a reader that parks with an earlier deadline wakes it.
  Clock::time_point worker_due GUARDED_BY(wait_mu) = Clock::time_point::max();

  // Worker only: followers.
  std::vector<Following> followers;
  Clock::time_point next_keep_alive;

  void Run();
  void Serve(BlackboardOp& op);
  void Store(int64_t idx, vornax::PostRef post);
  void StoreRun(std::vector<BlackboardOp>& batch, size_t from, size_t to);
  void Stamp(vornax::Post& post, int64_t idx) const;
  // The durable path.
  void WriteDurably(std::vector<BlackboardOp>& batch, size_t from, size_t to);
  Status Restore(const RestoredState& restored);
  // The shared-log path.
  void Append(BlackboardOp& op);
  void Apply(int64_t idx, vornax::PostRef post);
  void Deliver(LoggedPost logged);
  void Enqueue(BlackboardOp op);
  Result<vornax::PostRef> GetPost(int64_t idx) const;
  bool WaitForWork(std::vector<BlackboardOp>& batch, std::optional<Clock::time_point> due);

  const vornax::PostRef& At(int64_t idx) const REQUIRES(slots_mu) {
    return posts[static_cast<size_t>(idx % ring_size)];
  }
  void Publish() {
    published_first.store(first, std::memory_order_relaxed);
    published.store(index);  // sequentially consistent: see WriteNow
  }
  // The number of posts written, as readers see it.
  int64_t Length() const { return published.load(std::memory_order_acquire); }
  int64_t Oldest() const { return Oldest(Length()); }
  bool WriteNow(const vornax::PostRef& post);
  // The oldest index held, for a reader that saw the published length `len`.
  int64_t Oldest(int64_t len) const {
    return std::max<int64_t>(published_first.load(std::memory_order_relaxed), len - ring_size);
  }
  std::optional<Result<vornax::PostRef>> TryRead(int64_t idx) const;
  int64_t Scan(int64_t from, int64_t end, const std::vector<std::string>& tags, size_t limit,
               std::vector<vornax::PostRef>& found) const;
  void ServePosts(std::shared_ptr<PostsRequest> request);
  bool Park(std::shared_ptr<PostsRequest>& request, int64_t cursor,
            std::optional<int64_t> len = std::nullopt);
  void WakeReaders(const vornax::PostRef& post, int64_t idx);
  void WakeUpTo(int64_t len);
  void PumpFollowers();
  bool Pump(Following& f);
  int64_t FromHistory(int64_t from, int64_t oldest, const std::vector<std::string>& tags,
                      FollowBatch& batch);
  void Follow(std::shared_ptr<Follower> follower);
  void Resume(const std::shared_ptr<Follower>& follower, bool open);
  std::optional<Clock::time_point> NextDue();
  void Expire();
};

bool TagsInclude(const vornax::Post& post, const std::vector<std::string>& tags) {
  if (tags.empty()) return true;
  if (!post.Tags_) return false;
  const std::vector<std::string>& have = *post.Tags_;
  return std::all_of(tags.begin(), tags.end(), [&](const std::string& t) {
    return std::find(have.begin(), have.end(), t) != have.end();
  });
}

// Examines the published posts from `from` up to `end` (both held), adding
// those whose tags include `tags` to `found` until it holds `limit`; gives the
// index where it stopped. Writers on other threads store meanwhile: the slots
// are read under their lock, a few at a time, and the scan stops early at a
// slot that already holds a later post (the ring went round): what was there
// is gone.
int64_t ringBlackboard::State::Scan(int64_t from, int64_t end, const std::vector<std::string>& tags,
                                    size_t limit, std::vector<vornax::PostRef>& found) const {
  int64_t i = from;
  while (i < end && found.size() < limit) {
    const int64_t chunk_end = std::min(end, i + kScanChunk);
    MutexLock lock(slots_mu);
    for (; i < chunk_end && found.size() < limit; ++i) {
      const vornax::PostRef& post = At(i);
      if (!post || post->Index_ != static_cast<uint32_t>(i)) return i;
      if (TagsInclude(*post, tags)) found.push_back(post);
    }
  }
  return i;
}

void ringBlackboard::State::ServePosts(std::shared_ptr<PostsRequest> request) {
  const PostsQuery& q = request->query;
  PostsBatch batch;
  if (ring_size == 0) {
    // Nothing is ever held: the reply is empty, but only after the wait, so
    // that a reader polling a ring of size 0 does not spin.
    if (q.wait <= Clock::duration::zero()) return request->reply(batch);
    Park(request, 0);
    return;
  }
  int64_t scanned = 0;
  int64_t i = q.from;
  for (;;) {
    const int64_t len = published.load(std::memory_order_acquire);
    batch.oldest = Oldest(len);
    i = std::max(i, batch.oldest);
    const int64_t end = std::min(len, i + (kMaxScan - scanned));
    const int64_t stopped = Scan(i, end, q.tags, static_cast<size_t>(q.limit), batch.posts);
    scanned += stopped - i;
    i = stopped;
    batch.next = i;
    if (!batch.posts.empty() || q.wait <= Clock::duration::zero() || i < len ||
        scanned >= kMaxScan) {
      if (i < end) batch.oldest = Oldest();
      return request->reply(batch);
    }
    // Nothing matched up to the length: wait, unless posts came meanwhile
    // (the worker publishes before it walks the waiting list).
    if (Park(request, i, len)) return;
  }
}

// Parks `request` as a waiter whose next index to examine is `cursor`, unless
// the published length is no longer `len` (then false, and nothing happened).
bool ringBlackboard::State::Park(std::shared_ptr<PostsRequest>& request, int64_t cursor,
                                 std::optional<int64_t> len) {
  bool nudge = false;
  {
    MutexLock lock(wait_mu);
    if (len && published.load(std::memory_order_acquire) != *len) return false;
    auto waiter = std::make_shared<Waiter>();
    const Clock::time_point at = Clock::now() + request->query.wait;
    waiter->request = std::move(request);
    waiter->cursor = cursor;
    waiter->due = deadlines.emplace(at, waiter);
    waiters.push_back(std::move(waiter));
    nudge = at < worker_due;
    if (nudge) worker_due = at;
  }
  if (nudge) Enqueue({OpTick, 0, nullptr, nullptr});
  return true;
}

// After post idx was stored and published: answers every waiting batch read
// that it matches.
void ringBlackboard::State::WakeReaders(const vornax::PostRef& post, int64_t idx) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    MutexLock lock(wait_mu);
    if (waiters.empty()) return;
    for (const std::shared_ptr<Waiter>& w : waiters) {
      if (w->cursor > idx) continue;  // waits for a later index
      w->cursor = idx + 1;
      if (!TagsInclude(*post, w->request->query.tags)) continue;
      w->done = true;
      deadlines.erase(w->due);
      woken.push_back(w);
    }
    if (!woken.empty()) std::erase_if(waiters, [](const auto& w) { return w->done; });
  }
  if (!woken.empty()) {
    // Every reader it wakes gets the same batch: this one post.
    PostsBatch batch;
    batch.oldest = Oldest();
    batch.next = idx + 1;
    batch.posts.push_back(post);
    for (const std::shared_ptr<Waiter>& w : woken) w->request->reply(batch);
  }
}

// Worker only: shows the waiting batch reads every post from `woken` up to
// `len`, in index order. Posts the ring went round meanwhile are gone; the
// readers learn of them by `oldest`.
void ringBlackboard::State::WakeUpTo(int64_t len) {
  int64_t i = woken;
  woken = std::max(woken, len);
  if (i >= len) return;
  {
    MutexLock lock(wait_mu);
    if (waiters.empty()) return;
    int64_t lowest = len;
    for (const std::shared_ptr<Waiter>& w : waiters) lowest = std::min(lowest, w->cursor);
    i = std::max(i, lowest);
  }
  i = std::max(i, Oldest(len));
  std::vector<vornax::PostRef> found;
  while (i < len) {
    const int64_t end = std::min(len, i + kScanChunk);
    found.clear();
    const int64_t stopped = Scan(i, end, {}, static_cast<size_t>(kScanChunk), found);
    for (size_t k = 0; k < found.size(); ++k) WakeReaders(found[k], i + static_cast<int64_t>(k));
    i = stopped < end ? std::max(stopped + 1, Oldest(len)) : end;
  }
}

// Feeds every follower that is ready for more.
void ringBlackboard::State::PumpFollowers() {
  std::erase_if(followers, [this](Following& f) { return !Pump(f); });
  follower_count.store(followers.size());
}

// Gives `f` its next batch when it is ready for one and there is something to
// say. False when its reader is gone.
bool ringBlackboard::State::Pump(Following& f) {
  if (f.busy || ring_size == 0) return true;
  FollowBatch batch;
  const int64_t length = Length();
  batch.oldest = Oldest(length);
  if (f.cursor < batch.oldest && storage && storage->KeepsHistory()) {
    // Older than the ring but still stored: read from the storage, a batch at
    // a time; a gap names only what the storage no longer holds.
    const int64_t ring_oldest = batch.oldest;
    do {
      f.cursor = FromHistory(f.cursor, ring_oldest, f.follower->tags, batch);
    } while (f.cursor < ring_oldest && batch.posts.empty() && batch.gap_from < 0);
    if (!batch.posts.empty() || batch.gap_from >= 0) {
      if (!f.follower->Deliver(batch)) return false;
      f.busy = true;
      return true;
    }
  }
  if (f.cursor < batch.oldest) {
    batch.gap_from = f.cursor;
    f.cursor = batch.oldest;
  }
  // A batch that ends at a slot the ring went round starts the next with the gap.
  f.cursor = Scan(f.cursor, length, f.follower->tags, kFollowBatch, batch.posts);
  if (batch.gap_from < 0 && batch.posts.empty()) return true;
  if (!f.follower->Deliver(batch)) return false;
  f.busy = true;
  return true;
}

// Worker only: the stored posts from `from` up to `oldest` (the ring's) that
// pass `tags`, at most kFollowBatch, with their indices, into `batch`. Gives
// where it stopped: `oldest`, the first post it did not examine, or, when the
// storage no longer holds `from`, the oldest post it does hold (a gap, which
// `batch` then names, with that post as its `oldest`).
int64_t ringBlackboard::State::FromHistory(int64_t from, int64_t oldest,
                                           const std::vector<std::string>& tags,
                                           FollowBatch& batch) {
  int64_t i = from;
  for (int64_t examined = 0; i < oldest && examined < kMaxScan; ++i, ++examined) {
    if (batch.posts.size() >= kFollowBatch) break;
    Result<std::optional<std::string>> wire = storage->ReadPost(i);
    auto post = std::make_shared<vornax::Post>();
    if (!wire || !*wire || !vornax::UnmarshalPost(**wire, *post)) {
      if (!batch.posts.empty()) break;  // this batch first; the gap in the next
      Result<std::optional<int64_t>> stored = storage->OldestStored();
      // Retention deletes the oldest posts first: what is gone runs up to the
      // oldest one stored (a post missing among stored ones is a gap of one).
      const int64_t resume =
          stored && *stored && **stored > i ? std::min(**stored, oldest) : std::min(i + 1, oldest);
      batch.gap_from = i;
      batch.oldest = resume;
      return resume;
    }
    if (TagsInclude(*post, tags)) {
      batch.posts.push_back(std::move(post));
      batch.indices.push_back(i);
    }
  }
  return i;
}

void ringBlackboard::State::Follow(std::shared_ptr<Follower> follower) {
  if (followers.empty()) next_keep_alive = Clock::now() + kKeepAlivePeriod;
  Following f;
  // Counted before it looks at the length: a write published after that
  // look sees the count and has the worker feed it.
  follower_count.fetch_add(1);
  f.cursor = follower->from < 0 ? Length() : follower->from;
  f.follower = std::move(follower);
  if (Pump(f)) followers.push_back(std::move(f));
  follower_count.store(followers.size());
}

void ringBlackboard::State::Resume(const std::shared_ptr<Follower>& follower, bool open) {
  auto it = std::find_if(followers.begin(), followers.end(),
                         [&](const Following& f) { return f.follower == follower; });
  if (it == followers.end()) return;
  it->busy = false;
  if (!open || !Pump(*it)) followers.erase(it);
  follower_count.store(followers.size());
}

std::optional<Clock::time_point> ringBlackboard::State::NextDue() {
  std::optional<Clock::time_point> due;
  if (!followers.empty()) due = next_keep_alive;
  MutexLock lock(wait_mu);
  if (!deadlines.empty() && (!due || deadlines.begin()->first < *due)) {
    due = deadlines.begin()->first;
  }
  worker_due = due.value_or(Clock::time_point::max());
  return due;
}

// Answers the batch reads whose wait has run out and keeps idle followers'
// connections alive.
void ringBlackboard::State::Expire() {
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<Waiter>> expired;
  {
    MutexLock lock(wait_mu);
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      std::shared_ptr<Waiter> w = std::move(deadlines.begin()->second);
      deadlines.erase(deadlines.begin());
      w->done = true;
      expired.push_back(std::move(w));
    }
    if (!expired.empty()) std::erase_if(waiters, [](const auto& w) { return w->done; });
  }
  for (const std::shared_ptr<Waiter>& w : expired) {
    PostsBatch batch;
    batch.oldest = Oldest();
    // Only what this reader examined: a post published but not yet walked
    // past it (its wake-up still queued) is the next reader's first.
    batch.next = w->cursor;
    w->request->reply(batch);
  }
  if (!followers.empty() && next_keep_alive <= now) {
    std::erase_if(followers, [](Following& f) { return !f.busy && !f.follower->KeepAlive(); });
    follower_count.store(followers.size());
    next_keep_alive = now + kKeepAlivePeriod;
  }
}

std::optional<Result<vornax::PostRef>> ringBlackboard::State::TryRead(int64_t idx) const {
  const int64_t size = ring_size;
  if (size == 0) return Result<vornax::PostRef>(Error("bb is empty"));
  if (idx < 0 || idx >= published.load(std::memory_order_acquire)) {
    return Result<vornax::PostRef>(Error("out of bounds"));
  }
  vornax::PostRef post;
  {
    MutexLock lock(slots_mu);
    post = At(idx);
  }
  // A slot is empty below the first post followed from a shared log.
  if (post && post->Index_ == static_cast<uint32_t>(idx)) return Result<vornax::PostRef>(post);
  if (storage && storage->KeepsHistory()) return std::nullopt;
  return Result<vornax::PostRef>(Error("message not available in ring"));
}

// TryRead, and for an index older than the ring the storage's history.
Result<vornax::PostRef> ringBlackboard::State::GetPost(int64_t idx) const {
  if (std::optional<Result<vornax::PostRef>> held = TryRead(idx)) return *held;
  Result<std::optional<std::string>> wire = storage->ReadPost(idx);
  if (!wire) return wire.error();
  if (!*wire) return Error("message not available in ring");
  auto old = std::make_shared<vornax::Post>();
  if (Status decoded = vornax::UnmarshalPost(**wire, *old); !decoded)
    return Wrap("stored post", decoded.error());
  return old;
}

// A local write's index and its seconds since the blackboard began.
void ringBlackboard::State::Stamp(vornax::Post& post, int64_t idx) const {
  post.Index_ = static_cast<uint32_t>(idx);
  const int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - startup)
                        .count();
  post.Timestamp_ = static_cast<float>(static_cast<double>(d / 1000000000) +
                                       static_cast<double>(d % 1000000000) / 1e9);
}

// Prints the row of the post with index idx, then puts it in its slot and
// publishes it as the newest post: /state, which copies the slots under the
// same lock, never shows a post that the length does not count yet, and no
// reader sees a post before its row is out. The ring has at least one slot.
void ringBlackboard::State::Store(int64_t idx, vornax::PostRef post) {
  console->Print(*post);
  const size_t slot = static_cast<size_t>(idx % ring_size);
  vornax::PostRef replaced;  // dropped after the lock is released
  {
    MutexLock lock(slots_mu);
    replaced = std::move(posts[slot]);
    posts[slot] = std::move(post);
    index = idx + 1;
    Publish();
  }
}

// Stores the stamped posts of the writes batch[from, to) at the next indices,
// prints their rows, publishes them, then replies to each writer and wakes
// the readers. The ring has at least one slot.
void ringBlackboard::State::StoreRun(std::vector<BlackboardOp>& batch, size_t from, size_t to) {
  const int64_t size = ring_size;
  const int64_t first_idx = index;
  std::vector<vornax::PostRef> replaced;  // dropped after the lock is released
  std::vector<const vesk::Post*> rows;
  replaced.reserve(to - from);
  rows.reserve(to - from);
  for (size_t i = from; i < to; ++i) rows.push_back(batch[i].post.get());
  // Rows before replies; readers see the posts once their rows are out.
  console->PrintAll(rows);
  {
    MutexLock lock(slots_mu);
    for (size_t i = from; i < to; ++i) {
      const int64_t idx = first_idx + static_cast<int64_t>(i - from);
      vornax::PostRef& slot = posts[static_cast<size_t>(idx % size)];
      replaced.push_back(std::move(slot));
      slot = batch[i].post;
    }
    index += static_cast<int64_t>(to - from);
    Publish();
  }
  for (size_t i = from; i < to; ++i) batch[i].ch(OpResult{});  // the writers first
  WakeUpTo(index);
  PumpFollowers();
}

// The memory path, on the writer's thread: false when the ring writes
// through the worker (a storage, a shared log, no slot), and nothing happened.
// Readers that wait are woken by the worker, which walks every post published
// since it last looked, in index order (OpWake).
bool ringBlackboard::State::WriteNow(const vornax::PostRef& post) {
  if (storage || log || ring_size == 0) return false;
  {
    // The console's lock and the slot lock are taken inside this one: indices,
    // rows and publication must follow one order, the order of this lock.
    // Both are held only briefly (output never blocks: base/output.h).
    MutexLock lock(write_mu);
    const int64_t idx = index;
    Stamp(*post, idx);
    Store(idx, post);  // the row before the reply, and before readers see it
  }
  // A reader parks under wait_mu after looking at the published length, and
  // a follower is counted before it looks: one of the two sides sees the other.
  bool readers;
  {
    MutexLock waiting(wait_mu);
    readers = !waiters.empty();
  }
  if ((readers || follower_count.load() > 0) && !wake_queued.exchange(true)) {
    Enqueue({OpWake, 0, nullptr, nullptr});
  }
  return true;
}

// Commits the writes batch[from, to) as one batch, then stores them, prints
// their rows and replies, as Serve would one by one. Nothing is stored when the
// commit fails.
void ringBlackboard::State::WriteDurably(std::vector<BlackboardOp>& batch, size_t from, size_t to) {
  const int64_t size = ring_size;
  StorageBatch commit;
  commit.posts.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    vornax::Post& post = *batch[i].post;
    const int64_t idx = index + static_cast<int64_t>(i - from);
    Stamp(post, idx);
    StoredPost& stored = commit.posts.emplace_back();
    stored.idx = idx;
    stored.source = post.Source_;
    stored.timestamp = post.Timestamp_;
    if (post.Tags_) stored.tags = *post.Tags_;
    vornax::AppendCompact(post, stored.wire);
  }
  commit.oldest_held = std::max<int64_t>(0, index + static_cast<int64_t>(to - from) - size);
  const Status committed = storage->CommitRecorded(commit);
  if (committed) return StoreRun(batch, from, to);
  for (size_t i = from; i < to; ++i) {
    OpResult r;
    r.Status = StatusStorageError;
    r.Message = committed.error().message();
    batch[i].ch(std::move(r));
  }
}

Status ringBlackboard::State::Restore(const RestoredState& restored) {
  const int64_t size = ring_size;
  for (size_t i = 0; i < restored.posts.size(); ++i) {
    const int64_t idx = restored.first_index + static_cast<int64_t>(i);
    if (size == 0 || idx < restored.next_index - size) continue;
    auto post = std::make_shared<vornax::Post>();
    if (Status decoded = vornax::UnmarshalPost(restored.posts[i], *post); !decoded)
      return Errorf("restoring post {}: {}", idx, decoded.error().message());
    MutexLock lock(slots_mu);  // nobody else has the ring yet
    posts[static_cast<size_t>(idx % size)] = std::move(post);
  }
  index = restored.next_index;
  first = restored.first_index;
  woken = index;
  Publish();
  // Timestamps count from the blackboard's first start. The wall clock may
  // have been set back since, so never below the newest stored timestamp.
  const auto now_wall = std::chrono::system_clock::now();
  const auto now = std::chrono::steady_clock::now();
  auto age = now_wall.time_since_epoch() - std::chrono::nanoseconds(restored.epoch_ns);
  const auto last = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(restored.last_timestamp));
  if (age < last) age = last;
  startup = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
  return {};
}

// Sends the post to the shared log; the reply waits for the log's index to
// reach the ring (OpAwait), so that a read through this server finds it.
void ringBlackboard::State::Append(BlackboardOp& op) {
  std::string wire = vornax::MarshalCompact(*op.post);
  log->Append(std::move(wire), [weak = self, ch = std::move(op.ch)](Result<int64_t> idx) mutable {
    auto state = weak.lock();
    if (!idx || !state) {
      OpResult failed;
      failed.Status = StatusStorageError;
      failed.Message = idx ? "ring closed" : idx.error().message();
      ch(std::move(failed));
      return;
    }
    state->Enqueue({OpAwait, *idx, nullptr, std::move(ch)});
  });
}

// Stores a post the log delivered, as a local write would be: the writers
// waiting for it are answered first, then the readers it wakes.
void ringBlackboard::State::Apply(int64_t idx, vornax::PostRef post) {
  if (idx < index) return;       // delivered once already
  if (idx > index) first = idx;  // the log skipped posts: none before idx is held
  if (ring_size != 0) {
    Store(idx, post);
  } else {
    index = idx + 1;
    Publish();
  }
  while (!awaiting.empty() && awaiting.begin()->first < index) {
    awaiting.begin()->second(OpResult{StatusOK, {}, awaiting.begin()->first});
    awaiting.erase(awaiting.begin());
  }
  if (ring_size != 0) {
    WakeUpTo(index);
    PumpFollowers();
  }
}

// On the log's thread, in index order.
void ringBlackboard::State::Deliver(LoggedPost logged) {
  auto post = std::make_shared<vornax::Post>();
  if (Status decoded = vornax::UnmarshalPost(logged.wire, *post); !decoded) {
    // Not written by a vesk server; kept as an empty post so indices stay dense.
    log::Warnf("post {} in the shared log is no post: {}", logged.idx, decoded.error().message());
    post = std::make_shared<vornax::Post>();
  }
  const int64_t d = logged.time_ns - log->EpochNs();
  float ts = static_cast<float>(static_cast<double>(d / 1000000000) +
                                static_cast<double>(d % 1000000000) / 1e9);
  // Timestamps never go back, even when the log's leader moved to a machine
  // whose clock lags a little.
  if (ts < follow_last) ts = follow_last;
  follow_last = ts;
  post->Index_ = static_cast<uint32_t>(logged.idx);
  post->Timestamp_ = ts;
  Enqueue({OpApply, logged.idx, std::move(post), nullptr});
}

void ringBlackboard::State::Serve(BlackboardOp& op) {
  OpResult r{StatusOK, {}, std::monostate{}};
  switch (op.op) {
    case OpRead: {
      auto post = GetPost(op.idx);
      if (post) {
        r.contents = std::move(*post);
      } else {
        r.Status = StatusError;
        r.Message = post.error().message();
      }
      break;
    }
    case OpWrite:
      if (ring_size == 0) {
        r.Status = StatusError;
        r.Message = "bb is empty";
      } else if (log) {
        Append(op);
        return;  // answered once the log's post reaches the ring
      } else {
        WriteNow(op.post);  // a ring in memory: stored here, like any writer's
      }
      break;
    case OpWake:
      // Cleared before the length is read: a post published after this
      // queues the next wake-up.
      wake_queued.store(false);
      WakeUpTo(Length());
      PumpFollowers();
      return;  // nobody waits
    case OpApply:
      Apply(op.idx, std::move(op.post));
      return;  // nobody waits
    case OpAwait:
      if (op.idx >= index) {
        awaiting.emplace(op.idx, std::move(op.ch));
        return;
      }
      r.contents = op.idx;
      break;
    case OpLen:
      r.contents = Length();
      break;
    case OpTick:
      return;  // the loop looks at the deadlines again
    case OpFollow:
      return Follow(std::move(op.follower));
    case OpResume:
      return Resume(op.follower, op.resume_open);
    default:
      return;  // no sender makes other kinds; nobody waits for a reply
  }
  op.ch(std::move(r));
}

// Moves the queued operations into `batch`, sleeping while there are none,
// until `due` at the latest (then `batch` may stay empty). False once the ring
// is gone and nothing is left to serve.
bool ringBlackboard::State::WaitForWork(std::vector<BlackboardOp>& batch,
                                        std::optional<Clock::time_point> due) {
  MutexLock lock(queue_mu);
  if (queue.empty()) {
    lock.unlock();
    SpinWait(pending, kSpin);
    lock.lock();
    while (queue.empty() && !stop) {
      sleeping = true;
      if (!due) {
        wake.wait(lock);
      } else if (wake.wait_until(lock, *due) == std::cv_status::timeout) {
        break;
      }
    }
    sleeping = false;
    if (queue.empty()) return !stop;
  }
  batch.swap(queue);
  pending.store(false, std::memory_order_relaxed);
  return true;
}

void ringBlackboard::State::Run() {
  std::vector<BlackboardOp> batch;
  while (WaitForWork(batch, NextDue())) {
    for (size_t i = 0; i < batch.size();) {
      // A durable ring commits each run of writes at once: under load the
      // drained batch is mostly writes, so a transaction holds many.
      if (storage && ring_size != 0 && batch[i].op == OpWrite) {
        size_t end = i;
        while (end < batch.size() && batch[end].op == OpWrite) ++end;
        WriteDurably(batch, i, end);
        i = end;
      } else {
        Serve(batch[i++]);
      }
    }
    batch.clear();
    Expire();
  }
}

ringBlackboard::~ringBlackboard() {
  {
    MutexLock lock(state_->queue_mu);
    state_->stop = true;
  }
  state_->wake.notify_one();
  // The last handle may go on the worker itself (a reply callback held it):
  // then the worker ends by itself once this returns.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

void ringBlackboard::State::Enqueue(BlackboardOp op) {
  bool asleep;
  {
    MutexLock lock(queue_mu);
    queue.push_back(std::move(op));
    pending.store(true, std::memory_order_release);
    asleep = sleeping;
    sleeping = false;
  }
  if (asleep) wake.notify_one();
}

void ringBlackboard::Send(BlackboardOp op) { state_->Enqueue(std::move(op)); }

std::vector<vornax::PostRef> ringBlackboard::Snapshot() const {
  MutexLock lock(state_->slots_mu);
  return state_->posts;
}

bool ringBlackboard::WriteNow(vornax::PostRef post) { return state_->WriteNow(post); }

int64_t ringBlackboard::Len() const { return state_->published.load(std::memory_order_acquire); }

std::optional<Result<vornax::PostRef>> ringBlackboard::TryRead(int64_t idx) const {
  return state_->TryRead(idx);
}

void ringBlackboard::ServePosts(std::shared_ptr<PostsRequest> request) {
  state_->ServePosts(std::move(request));
}

int64_t ringBlackboard::Size() const { return state_->ring_size; }

Result<std::shared_ptr<ringBlackboard>> NewRingBlackboard(int64_t size,
                                                          std::shared_ptr<ConsoleTable> console,
                                                          std::shared_ptr<Storage> storage,
                                                          const RestoredState* restored,
                                                          std::shared_ptr<SharedLog> log) {
  if (size < 0) return Errorf("invalid ring size {}: it must not be negative", size);
  if (storage && log) return Error("a ring keeps its posts in a storage or a shared log, not both");
  if (!console) console = std::make_shared<ConsoleTable>(STDOUT_FILENO);
  std::shared_ptr<ringBlackboard::State> state;
  try {
    state = std::make_shared<ringBlackboard::State>(size, std::move(console));
  } catch (const std::bad_alloc&) {
    return Errorf("invalid ring size {}: not enough memory", size);
  } catch (const std::length_error&) {
    return Errorf("invalid ring size {}: not enough memory", size);
  }
  if (storage) {
    state->storage = std::move(storage);
    if (restored) {
      if (Status s = state->Restore(*restored); !s) return s.error();
    }
  }
  // The worker holds the state itself; the ring handle joins it.
  std::thread worker([state] { state->Run(); });
  if (log) {
    state->log = log;
    state->self = state;
    Status following =
        log->Follow(-1, [weak = std::weak_ptr<ringBlackboard::State>(state)](LoggedPost p) {
          if (auto s = weak.lock()) s->Deliver(std::move(p));
        });
    if (!following) return following.error();
  }
  return std::shared_ptr<ringBlackboard>(new ringBlackboard(std::move(state), std::move(worker)));
}

}  // namespace vesk::server
