// The ring blackboard: a fixed number of slots holding the most recent posts,
// owned by one worker thread that serves read, write and length operations one
// at a time, in the order in which they arrive.
//
// The post with index i, while still held, sits in slot i mod size. A write
// gives the post the next index (its low 32 bits) and the seconds since the
// ring was created (single precision), stores it, prints its console row and
// only then replies. A stored post is never changed again.
//
// Readers need not wait for the worker: the length and the slots are
// published as each post is stored, so Len, TryRead and ServePosts answer on
// the caller's thread (an I/O thread) from what is published. Only a read of
// an index older than the ring from a storage that keeps history goes to the
// worker (OpRead). Neither do writers to a ring in memory: WriteNow stores on
// the caller's thread, the writers taking turns under a lock (arrival order is
// the order in which they take it); with a storage or a shared log, writes go
// through the worker (OpWrite).
//
// Waiting readers cost the ring a cursor each and nothing else: a batch read
// (ServePosts) that finds nothing waits in a list that every stored post walks
// (a local write, durable or not, and a post delivered by a shared log); an
// event stream (OpFollow) is a follower that the ring feeds one batch at a
// time, and feeds again only once the reader has taken that batch (OpResume),
// so a slow reader holds at most one batch and learns of what it missed by a
// gap. Waiting batch reads time out, and idle followers get a keep-alive, from
// the worker's own sleep: no thread and no timer per reader.
//
// Threads: Send, Len, TryRead, ServePosts, WriteNow and Snapshot may be
// called from any thread and never wait for the worker (Send takes a short
// queue lock; the readers the slot lock, which a writer holds only while it
// puts a post in its slot and publishes it, and the waiting list's lock).
// Every reply to a sent operation is delivered by calling the operation's
// `ch` on the worker thread, exactly once, so a reply callback must not block:
// I/O threads hand their connection a callback that posts the response back
// to the connection. Destroying the ring lets the worker serve what is queued
// and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "server/storage.h"
#include "vornax/post.h"

namespace vesk::server {

class ConsoleTable;
class SharedLog;

// The kinds of operation.
enum Op : int64_t {
  OpRead = 1,
  OpWrite = 2,
  OpLen = 3,
  OpTick = 4,    // nothing: wakes the worker to look at its deadlines again
  OpFollow = 5,  // a follower starts (follower)
  OpResume = 6,  // a follower has taken its last batch (follower; resume_open)
  // The ring's own, with a shared log:
  OpApply = 7,  // stores a post the log delivered (idx; post with index and timestamp set)
  OpAwait = 8,  // replies once the ring holds index idx
  OpWake = 9,   // wakes the readers of the posts WriteNow published since the last
};

// The outcome of an operation. (Named OpStatus: Status is the result type.)
// StatusStorageError: a write that the storage could not commit, or that the
// shared log did not acknowledge; Message says why. A storage's failed write
// took no effect; a shared log's may still arrive (the log may have stored it
// and failed to say so).
enum OpStatus : int64_t { StatusOK = 0, StatusError = 1, StatusStorageError = 2 };

struct OpResult {
  OpStatus Status = StatusOK;
  std::string Message;  // the error text when Status is StatusError
  // OpRead: the post; OpLen: the number of posts written; OpWrite: the
  // post's index with a shared log, otherwise nothing (the post is stamped).
  std::variant<std::monostate, int64_t, vornax::PostRef> contents;
};

// Receives the one reply of an operation, on the worker thread.
using OpReply = std::function<void(OpResult)>;

// A batch read: the posts held from index `from` on (from the oldest held
// when `from` is older), in index order, at most `limit`, only those whose tags
// include every one of `tags` (as a set, byte for byte).
struct PostsQuery {
  int64_t from = 0;
  int64_t limit = 100;
  // When nothing matches: how long to wait for a matching post (0: answer at once).
  std::chrono::steady_clock::duration wait{};
  std::vector<std::string> tags;
};

struct PostsBatch {
  int64_t oldest = 0;  // the lowest index the ring still holds
  int64_t next = 0;    // one past the last post examined: where to ask next
  std::vector<vornax::PostRef> posts;
  // The batch's encoding, made by the first reader that needs it: one write
  // wakes many readers with the same batch, and they share it.
  mutable std::shared_ptr<const std::string> encoded;
};

struct PostsRequest {
  PostsQuery query;
  // Receives the batch exactly once: at once on the thread that asked, or on
  // the worker when a matching post is written, or empty when the wait runs
  // out (`next` is then the length, or `from` when that lies beyond it).
  std::function<void(const PostsBatch&)> reply;
};

// What the ring gives a follower at a time.
struct FollowBatch {
  int64_t gap_from = -1;  // >= 0: posts from here up to `oldest` are gone
  int64_t oldest = 0;     // the ring's oldest post, or the oldest one still stored after a gap
  std::vector<vornax::PostRef> posts;  // matching posts, in index order
  // Posts older than the ring (read from a storage that keeps history) come
  // with their full indices here; empty for posts of the ring, whose indices
  // follow from `oldest` and their own low 32 bits.
  std::vector<int64_t> indices;
};

// A reader that follows the ring from an index on (an event stream). The ring
// calls it on the worker thread; after a Deliver that succeeds it delivers
// nothing more until the follower's OpResume arrives.
class Follower {
 public:
  // `from` < 0: from the length at the moment the ring takes the follower.
  Follower(int64_t from, std::vector<std::string> tags) : from(from), tags(std::move(tags)) {}
  virtual ~Follower() = default;
  // The next batch; false when the reader is gone (the ring forgets it).
  virtual bool Deliver(const FollowBatch& batch) = 0;
  // Called every keep-alive period while the follower waits for posts; false
  // when the reader is gone.
  virtual bool KeepAlive() = 0;

  const int64_t from;
  const std::vector<std::string> tags;
};

// How often an idle follower hears from the ring.
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(15);

struct BlackboardOp {
  BlackboardOp() = default;
  BlackboardOp(Op op, int64_t idx, vornax::PostRef post, OpReply ch)
      : op(op), idx(idx), post(std::move(post)), ch(std::move(ch)) {}

  Op op = OpLen;
  int64_t idx = 0;       // OpRead: the requested index
  vornax::PostRef post;  // OpWrite: the post, owned by the ring from now on
  OpReply ch;            // called exactly once with the reply (not for the kinds below)
  std::shared_ptr<Follower> follower;  // OpFollow, OpResume
  bool resume_open = true;             // OpResume: false when the follower's reader has gone
};

// Whether `post`'s tags include every one of `tags`.
bool TagsInclude(const vornax::Post& post, const std::vector<std::string>& tags);

class ringBlackboard {
 public:
  ~ringBlackboard();  // lets the worker finish what is queued, then joins it
  ringBlackboard(const ringBlackboard&) = delete;
  ringBlackboard& operator=(const ringBlackboard&) = delete;

  // Queues `op` for the worker and returns at once.
  void Send(BlackboardOp op);

  // The number of posts written so far, as published. Any thread; never waits.
  int64_t Len() const;

  // Writes `post` on the calling thread when the ring keeps its posts in
  // memory only: stamped, stored, its row printed and published before this
  // returns (the caller then answers the writer). False when writes go through
  // the worker (a storage, a shared log, a ring of size 0): send an OpWrite.
  // Any thread; waits only for other writers.
  bool WriteNow(vornax::PostRef post);

  // Reads post `idx` from the published slots: the post, or the error the
  // worker would give ("bb is empty", "out of bounds", "message not available
  // in ring"); nullopt when only the worker can answer (an index older than
  // the ring, from a storage that keeps history). Any thread; never waits.
  std::optional<Result<vornax::PostRef>> TryRead(int64_t idx) const;

  // Serves a batch read: replies at once on the calling thread, or parks the
  // request until a matching post is written (replied on the worker) or its
  // wait runs out. Any thread; never waits for the worker.
  void ServePosts(std::shared_ptr<PostsRequest> request);

  // A consistent copy of the slots, in slot order (empty slots are null),
  // taken while no store is in progress.
  std::vector<vornax::PostRef> Snapshot() const;

  // The number of slots.
  int64_t Size() const;

  struct State;

 private:
  friend Result<std::shared_ptr<ringBlackboard>> NewRingBlackboard(
      int64_t size, std::shared_ptr<ConsoleTable> console, std::shared_ptr<Storage> storage,
      const RestoredState* restored, std::shared_ptr<SharedLog> log);
  ringBlackboard(std::shared_ptr<State> state, std::thread worker)
      : state_(std::move(state)), worker_(std::move(worker)) {}
  std::shared_ptr<State> state_;
  std::thread worker_;
};

// Creates a ring of `size` slots (0 is a ring that stores nothing) and starts
// its worker. Rows of stored posts go to `console` (by default a table on
// standard output at the terminal's width). Fails for a negative size or one that does not
// fit in memory, or when a restored post cannot be decoded.
//
// With a `storage`, the ring is durable: it starts from `restored` (its posts
// fill the slots, its next index and epoch continue; timestamps never fall
// below the newest restored one), the worker commits each run of writes it
// drains as one batch before it stores them, prints their rows and replies
// (a failed commit replies StatusStorageError to each and stores nothing), and
// a read of an index older than the ring is answered from the storage when it
// keeps history.
//
// With a shared `log`, the log numbers the posts: a write is appended to the
// log and answered once the log acknowledged it and the ring holds it; the
// ring follows the log from its oldest post and stores every post of every
// server, in index order, with its console row, stamped with the seconds
// between the log's epoch and the moment the log stored it (never less than
// the post before). Posts below the first one followed read as no longer in
// the ring. Fails also when the log cannot be followed. A ring takes a
// `storage` or a `log`, never both.
Result<std::shared_ptr<ringBlackboard>> NewRingBlackboard(
    int64_t size, std::shared_ptr<ConsoleTable> console = nullptr,
    std::shared_ptr<Storage> storage = nullptr, const RestoredState* restored = nullptr,
    std::shared_ptr<SharedLog> log = nullptr);

}  // namespace vesk::server
