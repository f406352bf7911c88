// The worker drains its queue in batches: it swaps the whole queue out under
// the queue lock and serves the batch without holding it. When the queue runs
// dry it spins briefly (operations usually come in bursts, and waking a
// sleeping thread costs far more than a short spin), then sleeps; senders
// signal it only when it sleeps. The queue is unbounded but holds at most one
// operation per connection, because a connection waits for each reply before
// it sends the next operation.
#include "server/ring_blackboard.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/spin_wait.h"
#include "server/shared_log.h"
#include "server/terminal.h"
#include "vornax/codec.h"

namespace vesk::server {

// How long the worker spins on an empty queue before it sleeps.
// Measured with bench/http_load.sh on two cores: long enough to catch the next
// operation of a busy server, short enough not to starve the I/O thread.
constexpr auto kSpin = std::chrono::microseconds(20);

struct ringBlackboard::State {
  State(int64_t size, std::shared_ptr<ConsoleTable> table)
      : posts(static_cast<size_t>(size)), console(std::move(table)) {}

  // Set at creation, then read-only.
  std::chrono::system_clock::time_point startup_wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point startup = std::chrono::steady_clock::now();
  std::thread::id worker;

  // Worker only (posts is also read by Snapshot under slots_mu).
  int64_t index = 0;
  std::vector<vornax::PostRef> posts;
  std::shared_ptr<ConsoleTable> console;

  // With a shared log: the log, and the writes waiting for their index to
  // arrive from it (worker only).
  std::shared_ptr<SharedLog> log;
  std::multimap<int64_t, OpReply> awaiting;
  std::weak_ptr<State> self;
  float follow_last = 0;  // the follower's newest timestamp (the log's thread only)

  // Held by the worker while it stores a post, and by Snapshot while it copies.
  mutable std::mutex slots_mu;

  std::mutex queue_mu;  // guards queue, sleeping and stop
  std::vector<BlackboardOp> queue;
  bool sleeping = false;
  bool stop = false;
  std::condition_variable wake;
  std::atomic<bool> pending{false};  // a hint for the spinning worker; queue decides

  void Run();
  void Serve(BlackboardOp& op);
  void Write(vornax::PostRef post);
  void Append(BlackboardOp& op);
  void Apply(int64_t idx, vornax::PostRef post);
  void Deliver(LoggedPost logged);
  void Enqueue(BlackboardOp op);
  Result<vornax::PostRef> GetPost(int64_t idx) const;
  bool WaitForWork(std::vector<BlackboardOp>& batch);
};

Result<vornax::PostRef> ringBlackboard::State::GetPost(int64_t idx) const {
  const int64_t size = static_cast<int64_t>(posts.size());
  if (size == 0) return Error("bb is empty");
  if (idx < 0 || idx >= index) return Error("out of bounds");
  const vornax::PostRef& post = posts[static_cast<size_t>(idx % size)];
  // Empty below the first post followed from a shared log.
  if (!post || post->Index_ != static_cast<uint32_t>(idx))
    return Error("message not available in ring");
  return post;
}

void ringBlackboard::State::Write(vornax::PostRef post) {
  const int64_t size = static_cast<int64_t>(posts.size());
  post->Index_ = static_cast<uint32_t>(index);
  const size_t slot = static_cast<size_t>(index % size);
  ++index;
  const int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - startup)
                        .count();
  post->Timestamp_ = static_cast<float>(static_cast<double>(d / 1000000000) +
                                        static_cast<double>(d % 1000000000) / 1e9);
  vornax::PostRef replaced;  // dropped after the lock is released
  {
    std::lock_guard lock(slots_mu);
    replaced = std::move(posts[slot]);
    posts[slot] = post;
  }
  console->Print(*post);
}

// Sends the post to the shared log; the reply waits for the log's index to
// reach the ring (OpAwait), so that a read through this server finds it.
void ringBlackboard::State::Append(BlackboardOp& op) {
  std::string wire = vornax::MarshalCompact(*op.post);
  log->Append(std::move(wire), [weak = self, ch = std::move(op.ch)](Result<int64_t> idx) mutable {
    auto state = weak.lock();
    if (!idx || !state) {
      OpResult failed;
      failed.Status = StatusError;
      failed.Message = idx ? "ring closed" : idx.error().message();
      ch(std::move(failed));
      return;
    }
    state->Enqueue({OpAwait, *idx, nullptr, std::move(ch)});
  });
}

void ringBlackboard::State::Apply(int64_t idx, vornax::PostRef post) {
  if (idx < index) return;  // delivered once already
  const int64_t size = static_cast<int64_t>(posts.size());
  index = idx + 1;
  if (size > 0) {
    vornax::PostRef replaced;  // dropped after the lock is released
    {
      std::lock_guard lock(slots_mu);
      replaced = std::move(posts[static_cast<size_t>(idx % size)]);
      posts[static_cast<size_t>(idx % size)] = post;
    }
    console->Print(*post);
  }
  while (!awaiting.empty() && awaiting.begin()->first < index) {
    awaiting.begin()->second(OpResult{});
    awaiting.erase(awaiting.begin());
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
  OpResult r;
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
      if (posts.empty()) {
        r.Status = StatusError;
        r.Message = "bb is empty";
      } else if (log) {
        Append(op);
        return;  // answered once the log's post reaches the ring
      } else {
        Write(std::move(op.post));
      }
      break;
    case OpApply:
      Apply(op.idx, std::move(op.post));
      return;  // nobody waits
    case OpAwait:
      if (op.idx >= index) {
        awaiting.emplace(op.idx, std::move(op.ch));
        return;
      }
      break;
    case OpLen:
      r.contents = index;
      break;
    default:
      return;  // no sender makes other kinds; nobody waits for a reply
  }
  op.ch(std::move(r));
}

// Moves the queued operations into `batch`, sleeping while there are none.
// False once the ring is gone and nothing is left to serve.
bool ringBlackboard::State::WaitForWork(std::vector<BlackboardOp>& batch) {
  std::unique_lock lock(queue_mu);
  if (queue.empty()) {
    lock.unlock();
    SpinWait(pending, kSpin);
    lock.lock();
    while (queue.empty() && !stop) {
      sleeping = true;
      wake.wait(lock);
    }
    sleeping = false;
    if (queue.empty()) return false;
  }
  batch.swap(queue);
  pending.store(false, std::memory_order_relaxed);
  return true;
}

void ringBlackboard::State::Run() {
  std::vector<BlackboardOp> batch;
  while (WaitForWork(batch)) {
    for (BlackboardOp& op : batch) Serve(op);
    batch.clear();
  }
}

ringBlackboard::~ringBlackboard() {
  {
    std::lock_guard lock(state_->queue_mu);
    state_->stop = true;
  }
  state_->wake.notify_one();
}

void ringBlackboard::State::Enqueue(BlackboardOp op) {
  bool asleep;
  {
    std::lock_guard lock(queue_mu);
    queue.push_back(std::move(op));
    pending.store(true, std::memory_order_release);
    asleep = sleeping;
    sleeping = false;
  }
  if (asleep) wake.notify_one();
}

void ringBlackboard::Send(BlackboardOp op) { state_->Enqueue(std::move(op)); }

OpResult ringBlackboard::Call(BlackboardOp op) {
  if (std::this_thread::get_id() == state_->worker) {
    std::fprintf(stderr, "ringBlackboard: blocking call on the ring worker\n");
    std::abort();
  }
  std::promise<OpResult> promise;
  std::future<OpResult> reply = promise.get_future();
  op.ch = [&promise](OpResult r) { promise.set_value(std::move(r)); };
  Send(std::move(op));
  return reply.get();
}

Result<int64_t> ringBlackboard::LenBlocking() {
  OpResult r = Call({OpLen, 0, nullptr, nullptr});
  if (r.Status != StatusOK) return Error(r.Message);
  return std::get<int64_t>(r.contents);
}

std::vector<vornax::PostRef> ringBlackboard::Snapshot() const {
  std::lock_guard lock(state_->slots_mu);
  return state_->posts;
}

int64_t ringBlackboard::Size() const { return static_cast<int64_t>(state_->posts.size()); }

Result<std::shared_ptr<ringBlackboard>> NewRingBlackboard(int64_t size,
                                                          std::shared_ptr<ConsoleTable> console,
                                                          std::shared_ptr<SharedLog> log) {
  if (size < 0) return Errorf("invalid ring size {}: it must not be negative", size);
  if (!console) console = std::make_shared<ConsoleTable>(STDOUT_FILENO);
  std::shared_ptr<ringBlackboard::State> state;
  try {
    state = std::make_shared<ringBlackboard::State>(size, std::move(console));
  } catch (const std::bad_alloc&) {
    return Errorf("invalid ring size {}: not enough memory", size);
  } catch (const std::length_error&) {
    return Errorf("invalid ring size {}: not enough memory", size);
  }
  // The worker holds the state itself, so it outlives the ring handle.
  std::promise<void> started;
  std::future<void> running = started.get_future();
  std::thread([state, &started] {
    state->worker = std::this_thread::get_id();
    started.set_value();
    state->Run();
  }).detach();
  running.wait();
  if (log) {
    state->log = log;
    state->self = state;
    Status following =
        log->Follow(-1, [weak = std::weak_ptr<ringBlackboard::State>(state)](LoggedPost p) {
          if (auto s = weak.lock()) s->Deliver(std::move(p));
        });
    if (!following) return following.error();
  }
  return std::shared_ptr<ringBlackboard>(new ringBlackboard(std::move(state)));
}

}  // namespace vesk::server
