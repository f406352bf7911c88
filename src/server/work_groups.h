// Work queues on the blackboard: named groups that hand each post passing
// their tag filter to one claimant at a time.
//
// A group reads the ring's posts from its starting index on, in index order,
// through its tag filter (the rule of TagsInclude). Each post that passes is
// claimed by one consumer under a lease and a claim token (128 random bits,
// new for every delivery). The holder of the current token acknowledges the
// post (it is done), releases it (nack: handed out again, at once or after a
// delay) or renews the lease (extend). A lease that runs out releases the
// post, which is handed out again with its delivery count raised; after
// `max_deliver` deliveries the post is no longer handed out: the group writes
// a dead letter (a post tagged "dead-letter" and the group's name, replying
// to the original index, written through the ring's write path) instead.
// Posts that left the ring before the group reached them are reported as a
// gap to the claim that finds them, and counted. A group never takes its own
// dead letters.
//
// Waiting claims hold their reply and a deadline only: one dispatcher thread
// for all groups serves them when posts are stored (Notify), when a post is
// released, and at the next deadline (a wait, a lease or a delayed release
// running out). No thread and no timer per waiter.
//
// With a storage, each group's settings, cursor, counters and pending claims
// (claimant, token, deliveries, lease) are saved at every change, before the
// change is answered, and a restart takes them back: a lease that ran out
// meanwhile is handed out again (or dead-lettered) at the next look. A save
// that fails is tried again at the next change.
//
// Threads: every method may be called from any thread. A claim's reply is
// called exactly once, on the calling thread or on the dispatcher, with no
// lock held. Destroying the groups answers the claims still waiting with an
// empty batch and joins the dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/ring_blackboard.h"
#include "server/storage.h"
#include "vornax/post.h"

namespace vesk::server {

using GroupClock = std::chrono::steady_clock;

struct GroupSettings {
  std::optional<int64_t> from;    // the first index; unset: "now", the length when made
  std::vector<std::string> tags;  // a set: sorted, each once
  double lease = 30;              // seconds a claim holds a post
  int64_t max_deliver = 5;        // deliveries before the post is a dead letter

  bool operator==(const GroupSettings&) const = default;
};

// One post handed to a claimant.
struct ClaimedPost {
  int64_t index = 0;
  int64_t deliveries = 0;  // 1 for the first delivery
  std::string token;
  vornax::PostRef post;
};

struct ClaimBatch {
  std::vector<ClaimedPost> posts;
  // gap_from >= 0: the posts from gap_from up to gap_to left the ring before
  // the group reached them.
  int64_t gap_from = -1;
  int64_t gap_to = -1;
};

struct PendingClaim {
  int64_t index = 0;
  std::string consumer;  // the last claimant
  int64_t deliveries = 0;
  double age = 0;         // seconds since the last delivery
  double expires_in = 0;  // seconds left of the lease (<= 0: released, waiting to be handed out)
  bool held = false;      // a lease is running
};

struct GroupInfo {
  std::string name;
  GroupSettings settings;  // settings.from as given ("now": unset)
  int64_t start = 0;       // the first index, "now" resolved
  int64_t cursor = 0;      // the next index the group examines
  std::vector<PendingClaim> pending;
  int64_t claimed = 0;      // deliveries, first or again
  int64_t redelivered = 0;  // deliveries after the first
  int64_t acked = 0;
  int64_t dead = 0;  // dead letters written
  int64_t gaps = 0;  // posts lost to the ring before the group reached them
};

// A claim: answers `reply` once, with the posts taken (empty when the wait
// ran out), or nullopt when the group does not exist (or was deleted while
// the claim waited).
struct ClaimRequest {
  std::string group;
  std::string consumer;
  int64_t limit = 1;
  GroupClock::duration wait{};
  std::function<void(std::optional<ClaimBatch>)> reply;
};

enum class PutOutcome { kCreated, kSame, kConflict };
enum class SettleOutcome { kOk, kNoGroup, kStale };

class WorkGroups {
 public:
  // Reads posts from `ring` and writes dead letters to it; starts the
  // dispatcher. Once the first group is made, the groups follow the ring (an
  // OpFollow follower) to learn of every stored post.
  explicit WorkGroups(std::shared_ptr<ringBlackboard> ring,
                      std::shared_ptr<Storage> storage = nullptr);
  ~WorkGroups();
  WorkGroups(const WorkGroups&) = delete;
  WorkGroups& operator=(const WorkGroups&) = delete;

  // Makes group `name`; kSame (nothing changes) when it exists with the same
  // settings, kConflict when with others.
  PutOutcome Put(const std::string& name, GroupSettings settings);
  // False when there is no such group. Its waiting claims are answered nullopt.
  bool Delete(const std::string& name);
  std::vector<GroupInfo> List() const;  // by name
  std::optional<GroupInfo> Get(const std::string& name) const;

  // Claims up to request->limit posts for request->consumer: answers at once
  // when there are some (or a gap, or no wait), else waits for them.
  void Claim(std::shared_ptr<ClaimRequest> request);

  // Settles post `index` held under `token`. kStale when the token is not the
  // post's current one (the post was acknowledged, released, dead-lettered or
  // handed to another claimant since). Nack releases it after `delay`; Extend
  // renews the lease to `lease` seconds from now (the group's lease when 0).
  SettleOutcome Ack(const std::string& group, int64_t index, const std::string& token);
  SettleOutcome Nack(const std::string& group, int64_t index, const std::string& token,
                     GroupClock::duration delay);
  SettleOutcome Extend(const std::string& group, int64_t index, const std::string& token,
                       double lease);

  // Posts were stored: waiting claims may be served. Cheap when no group exists.
  void Notify();

  // How the ring's follower reaches the groups while they live.
  struct Link {
    std::mutex mu;                 // guards groups
    WorkGroups* groups = nullptr;  // null once the groups are gone
  };

 private:
  struct Entry {
    std::string consumer;
    std::string token;  // empty once released by nack
    int64_t deliveries = 0;
    GroupClock::time_point claimed_at;
    GroupClock::time_point due;  // held: the lease's end; released: when it may go again
    bool held = false;
  };
  struct Group {
    GroupSettings settings;
    int64_t start = 0;
    int64_t cursor = 0;
    std::map<int64_t, Entry> pending;
    int64_t claimed = 0, redelivered = 0, acked = 0, dead = 0, gaps = 0;
  };
  struct Waiter {
    std::shared_ptr<ClaimRequest> request;
    GroupClock::time_point deadline;
  };
  // A dead letter to write once the lock is released.
  struct DeadLetter {
    std::string group;
    int64_t index;
    int64_t deliveries;
    std::string consumer;
  };

  // All under mu_. The ring's slot lock is taken inside mu_ (TryRead) and
  // never the other way round: the ring calls Notify with none of its locks.
  ClaimBatch Take(const std::string& name, Group& g, const std::string& consumer, int64_t limit,
                  GroupClock::time_point now);
  void Release(const std::string& name, Group& g, std::map<int64_t, Entry>::iterator it,
               GroupClock::time_point when, std::vector<DeadLetter>& dead);
  void ExpireLeases(const std::string& name, Group& g, GroupClock::time_point now,
                    std::vector<DeadLetter>& dead);
  GroupClock::time_point NextDue(GroupClock::time_point now) const;
  GroupInfo Describe(const std::string& name, const Group& g, GroupClock::time_point now) const;

  void WriteDeadLetters(const std::vector<DeadLetter>& dead);
  // With a storage: marks a group changed (or removed); Save writes them.
  void Dirty(const std::string& name) {
    if (storage_) dirty_.insert(name);
  }
  void Save();
  Status Load();
  static std::string Encode(const Group& g);
  static Status Decode(std::string_view text, Group& g);
  friend Result<std::shared_ptr<WorkGroups>> NewWorkGroups(std::shared_ptr<ringBlackboard>,
                                                           std::shared_ptr<Storage>);
  void Watch(int64_t from);  // starts following the ring from `from`
  void Run();

  std::shared_ptr<ringBlackboard> ring_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Storage> storage_;  // null: memory only
  mutable std::mutex mu_;             // guards groups_, waiters_, poked_, stop_, watching_
  bool watching_ = false;
  std::set<std::string> dirty_;  // groups changed (or gone) since the last save
  std::map<std::string, Group> groups_;
  std::vector<Waiter> waiters_;
  bool poked_ = false;
  bool stop_ = false;
  std::condition_variable cv_;
  std::atomic<size_t> group_count_{0};
  std::thread dispatcher_;
};

// Groups on `ring` (as the constructor), those saved in `storage` (when
// given) taken back. Fails when the storage cannot be read or holds a group
// it cannot decode.
Result<std::shared_ptr<WorkGroups>> NewWorkGroups(std::shared_ptr<ringBlackboard> ring,
                                                  std::shared_ptr<Storage> storage = nullptr);

// Checks a group name: 1 to 64 characters of A-Z a-z 0-9 . _ -
bool ValidGroupName(std::string_view name);

}  // namespace vesk::server
