// The ring blackboard: a fixed number of slots holding the most recent posts,
// owned by one worker thread that serves read, write and length operations one
// at a time, in the order in which they arrive.
//
// The post with index i, while still held, sits in slot i mod size. A write
// gives the post the next index (its low 32 bits) and the seconds since the
// ring was created (single precision), stores it, prints its console row and
// only then replies. A stored post is never changed again.
//
// Threads: Send and Snapshot may be called from any thread and never wait for
// the worker (Send takes a short queue lock; Snapshot the slot lock, which the
// worker holds only while it stores one post). Every reply is delivered by
// calling the operation's `ch` on the worker thread, exactly once, so a reply
// callback must not block: I/O threads hand their connection a callback that
// posts the response back to the connection. The blocking helpers (Call,
// LenBlocking) are for threads that may wait, such as the metrics recorder;
// they must never be called on the worker itself (that aborts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "server/storage.h"
#include "vornax/post.h"

namespace vesk::server {

class ConsoleTable;
class SharedLog;

// The kinds of operation. OpApply and OpAwait are the ring's own, with a
// shared log: OpApply stores a post the log delivered (idx, post with its index
// and timestamp set); OpAwait replies once the ring holds index idx.
enum Op : int64_t { OpRead = 1, OpWrite = 2, OpLen = 3, OpApply = 4, OpAwait = 5 };

// The outcome of an operation. (Named OpStatus: Status is the result type.)
// StatusStorageError: a write that the storage could not commit, or that the
// shared log did not acknowledge; Message says why. A storage's failed write
// took no effect; a shared log's may still arrive (the log may have stored it
// and failed to say so).
enum OpStatus : int64_t { StatusOK = 0, StatusError = 1, StatusStorageError = 2 };

struct OpResult {
  OpStatus Status = StatusOK;
  std::string Message;  // the error text when Status is StatusError
  // OpRead: the post; OpLen: the number of posts written; OpWrite: nothing.
  std::variant<std::monostate, int64_t, vornax::PostRef> contents;
};

// Receives the one reply of an operation, on the worker thread.
using OpReply = std::function<void(OpResult)>;

struct BlackboardOp {
  Op op = OpLen;
  int64_t idx = 0;       // OpRead: the requested index
  vornax::PostRef post;  // OpWrite: the post, owned by the ring from now on
  OpReply ch;            // called exactly once with the reply
};

class ringBlackboard {
 public:
  ~ringBlackboard();  // lets the worker finish what is queued, then end
  ringBlackboard(const ringBlackboard&) = delete;
  ringBlackboard& operator=(const ringBlackboard&) = delete;

  // Queues `op` for the worker and returns at once.
  void Send(BlackboardOp op);

  // Sends `op` (its `ch` is replaced) and waits for the reply. Not on the worker.
  OpResult Call(BlackboardOp op);

  // The number of posts written so far, asked of the worker. Not on the worker.
  Result<int64_t> LenBlocking();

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
  explicit ringBlackboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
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
