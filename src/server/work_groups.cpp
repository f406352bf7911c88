/*
 * Keeps named work groups over the ring's posts. Each group has a cursor over post indices and a
 * tag filter, plus a pending map of posts handed to consumers under a lease and a random token.
 * Claim runs Take, which gives released posts first and then new ones, and parks an empty claim as
 * a waiter; Ack, Nack and Extend settle a post only with its current token. A dispatcher thread
 * (Run) expires leases and retries waiters, sleeping until NextDue or a poke; StoredWatch, a ring
 * follower, pokes it through Notify via a shared Link that the destructor clears. Every change
 * marks the group dirty, and Save writes the dirty groups as JSON; Load reads them back at start.
 */
#include "server/work_groups.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <boost/json/parse.hpp>

#include "vornax/codec.h"

namespace vesk::server {
namespace {

// Together with the group's name as second tag, this marks dead-letter posts; Take skips a group's
// own dead letters.
constexpr const char* kDeadLetterTag = "dead-letter";

// 128 bits from the kernel's generator, in hex: a claimant cannot guess
// another's token.
std::string NewToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // A short read or a failed call (n ≤ 0) simply tries again until all 16 bytes are filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two hex digits, high nibble first, so the token has 32 characters.
  std::string token(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    token[2 * i] = kHex[bytes[i] >> 4];
    token[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return token;
}

// Converts the lease, given in seconds as a double, to clock ticks; the cast truncates.
GroupClock::duration Seconds(double s) {
  return std::chrono::duration_cast<GroupClock::duration>(std::chrono::duration<double>(s));
}

double SecondsOf(GroupClock::duration d) { return std::chrono::duration<double>(d).count(); }

// A batch is empty when it holds no posts and no gap (gap_from stays -1).
bool Empty(const ClaimBatch& b) { return b.posts.empty() && b.gap_from < 0; }

bool IsDeadLetterOf(const vornax::Post& post, const std::string& group) {
  // Checks for the two tags that WriteDeadLetters gives its posts.
  return TagsInclude(post, {kDeadLetterTag, group});
}

// Tells the groups of every post stored: a follower of the ring that asks for
// the next batch as soon as it has one. Started with the first group, so that
// a server without groups pays nothing for them.
class StoredWatch final : public Follower, public std::enable_shared_from_this<StoredWatch> {
 public:
  // The ring is held weakly, so the watch does not keep the ring alive.
  StoredWatch(int64_t from, std::shared_ptr<WorkGroups::Link> link,
              std::weak_ptr<ringBlackboard> ring)
      : Follower(from, {}), link_(std::move(link)), ring_(std::move(ring)) {}

  bool Deliver(const FollowBatch&) override {
    {
      // The groups' own lock is taken inside this one (Notify), never the
      // other way round; the groups clear the link as they go.
      std::lock_guard lock(link_->mu);
      // Once the destructor has cleared the link, Deliver answers false and sends no resume.
      if (!link_->groups) return false;
      link_->groups->Notify();
    }
    auto ring = ring_.lock();
    if (!ring) return false;
    // The resume asks the ring for the next batch; shared_from_this requires the watch to be owned
    // by a shared_ptr, as Watch makes it.
    BlackboardOp resume;
    resume.op = OpResume;
    resume.follower = shared_from_this();
    ring->Send(std::move(resume));
    return true;
  }
  // The watch stays wanted exactly as long as the link still names the groups.
  bool KeepAlive() override {
    std::lock_guard lock(link_->mu);
    return link_->groups != nullptr;
  }

 private:
  std::shared_ptr<WorkGroups::Link> link_;
  std::weak_ptr<ringBlackboard> ring_;
};

// Wall-clock milliseconds for a moment of the steady clock, and back: saved
// leases outlast the process.
int64_t WallMs(GroupClock::time_point t) {
  // Shifts by the current gap between the two clocks, read now; each conversion reads both clocks
  // again, so a wall-clock jump moves saved times.
  const auto wall = std::chrono::system_clock::now() + (t - GroupClock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

// A lease saved as due 30000 ms after the wall time of saving, and restored 10 s later, becomes
// due 20 s after the steady now.
GroupClock::time_point SteadyOf(int64_t wall_ms) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms));
  return GroupClock::now() +
         std::chrono::duration_cast<GroupClock::duration>(wall - std::chrono::system_clock::now());
}

}  // namespace

// A group's saved form: a JSON object.
std::string WorkGroups::Encode(const Group& g) {
  std::string out = "{\"from\":";
  // A null "from" leaves settings.from empty on decode.
  out += g.settings.from ? std::to_string(*g.settings.from) : "null";
  out += ",\"tags\":[";
  for (size_t i = 0; i < g.settings.tags.size(); ++i) {
    if (i > 0) out += ',';
    vornax::AppendJsonString(g.settings.tags[i], out);
  }
  fmt::format_to(std::back_inserter(out),
                 "],\"lease\":{},\"max_deliver\":{},\"start\":{},\"cursor\":{},\"claimed\":{},"
                 "\"redelivered\":{},\"acked\":{},\"dead\":{},\"gaps\":{},\"pending\":[",
                 g.settings.lease, g.settings.max_deliver, g.start, g.cursor, g.claimed,
                 g.redelivered, g.acked, g.dead, g.gaps);
  bool first = true;
  for (const auto& [idx, e] : g.pending) {
    if (!first) out += ',';
    first = false;
    // "{{" is fmt's escape for a literal brace.
    fmt::format_to(std::back_inserter(out), "{{\"index\":{},\"consumer\":", idx);
    vornax::AppendJsonString(e.consumer, out);
    out += ",\"token\":";
    vornax::AppendJsonString(e.token, out);
    fmt::format_to(std::back_inserter(out),
                   ",\"deliveries\":{},\"claimed_at\":{},\"due\":{},\"held\":{}}}", e.deliveries,
                   WallMs(e.claimed_at), WallMs(e.due), e.held);
  }
  out += "]}";
  return out;
}

Status WorkGroups::Decode(std::string_view text, Group& g) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // A parse error or a non-object gives a plain error; a missing key or a wrong type throws from
  // at or as_*, and is caught below.
  if (ec || !v.is_object()) return Error("not a saved group");
  try {
    const boost::json::object& o = v.as_object();
    if (!o.at("from").is_null()) g.settings.from = o.at("from").to_number<int64_t>();
    for (const auto& t : o.at("tags").as_array()) g.settings.tags.emplace_back(t.as_string());
    g.settings.lease = o.at("lease").to_number<double>();
    g.settings.max_deliver = o.at("max_deliver").to_number<int64_t>();
    g.start = o.at("start").to_number<int64_t>();
    g.cursor = o.at("cursor").to_number<int64_t>();
    g.claimed = o.at("claimed").to_number<int64_t>();
    g.redelivered = o.at("redelivered").to_number<int64_t>();
    g.acked = o.at("acked").to_number<int64_t>();
    g.dead = o.at("dead").to_number<int64_t>();
    g.gaps = o.at("gaps").to_number<int64_t>();
    for (const auto& p : o.at("pending").as_array()) {
      const boost::json::object& e = p.as_object();
      // operator[] makes the entry; a repeated index in the text overwrites the earlier entry.
      Entry& entry = g.pending[e.at("index").to_number<int64_t>()];
      entry.consumer = e.at("consumer").as_string();
      entry.token = e.at("token").as_string();
      entry.deliveries = e.at("deliveries").to_number<int64_t>();
      // Back on the steady clock, a held lease whose due passed while the server was down expires
      // at the next ExpireLeases.
      entry.claimed_at = SteadyOf(e.at("claimed_at").to_number<int64_t>());
      entry.due = SteadyOf(e.at("due").to_number<int64_t>());
      entry.held = e.at("held").as_bool();
    }
  } catch (const std::exception& e) {
    return Errorf("not a saved group: {}", e.what());
  }
  return {};
}

// Writes the groups changed since the last save; those that fail to save
// stay marked and are tried again at the next change.
void WorkGroups::Save() {
  // Every caller holds mu_, so the storage write happens under the groups' lock.
  if (!storage_ || dirty_.empty()) return;
  std::vector<StoredGroup> changed;
  std::vector<std::string> removed;
  for (const std::string& name : dirty_) {
    auto it = groups_.find(name);
    // A dirty name missing from groups_ was deleted, so the storage is told to forget it.
    if (it == groups_.end()) {
      removed.push_back(name);
    } else {
      changed.push_back({name, Encode(it->second)});
    }
  }
  // On failure dirty_ keeps every name, and the whole set is written again at the next Save.
  if (storage_->SaveGroups(changed, removed)) dirty_.clear();
}

Status WorkGroups::Load() {
  // Called only by NewWorkGroups, after it has checked storage_, before the object is shared.
  Result<std::vector<StoredGroup>> saved = storage_->LoadGroups();
  if (!saved) return saved.error();
  std::lock_guard lock(mu_);
  for (const StoredGroup& s : *saved) {
    Group g;
    // One undecodable group fails the whole load, with its name prefixed; NewWorkGroups then
    // returns the error.
    if (Status decoded = Decode(s.state, g); !decoded) return Wrap(s.name, decoded.error());
    groups_.emplace(s.name, std::move(g));
  }
  group_count_.store(groups_.size());
  if (groups_.empty()) return {};
  // Set so that Put starts no second watch; NewWorkGroups starts this one itself.
  watching_ = true;
  return {};
}

bool ValidGroupName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

WorkGroups::WorkGroups(std::shared_ptr<ringBlackboard> ring, std::shared_ptr<Storage> storage)
    : ring_(std::move(ring)), link_(std::make_shared<Link>()), storage_(std::move(storage)) {
  // Through the link, the watch reaches this object without owning it.
  link_->groups = this;
  dispatcher_ = std::thread([this] { Run(); });
}

Result<std::shared_ptr<WorkGroups>> NewWorkGroups(std::shared_ptr<ringBlackboard> ring,
                                                  std::shared_ptr<Storage> storage) {
  auto groups = std::make_shared<WorkGroups>(std::move(ring), std::move(storage));
  if (groups->storage_) {
    if (Status loaded = groups->Load(); !loaded) return Wrap("work groups", loaded.error());
    // Without storage, or with no saved groups, no watch starts until the first Put creates a
    // group.
    if (groups->group_count_.load() > 0) groups->Watch(groups->ring_->Len());
  }
  return groups;
}

void WorkGroups::Watch(int64_t from) {
  BlackboardOp follow;
  follow.op = OpFollow;
  // Each call adds a new follower; watching_ keeps this to one.
  follow.follower = std::make_shared<StoredWatch>(from, link_, ring_);
  ring_->Send(std::move(follow));
}

WorkGroups::~WorkGroups() {
  {
    // The link is cleared first. Notify runs under link_->mu, so once this block ends no Deliver
    // can call into this object.
    std::lock_guard lock(link_->mu);
    link_->groups = nullptr;
  }
  std::vector<Waiter> left;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Waiters are taken out under the lock and answered only after the dispatcher has joined.
    left.swap(waiters_);
  }
  cv_.notify_one();
  dispatcher_.join();
  // Pending claims get an empty batch, not nullopt, which Delete uses to mean the group is gone.
  for (Waiter& w : left) w.request->reply(ClaimBatch{});
}

PutOutcome WorkGroups::Put(const std::string& name, GroupSettings settings) {
  // Sorting and deduplicating make the compare below ignore tag order: ["b","a","a"] and ["a","b"]
  // both become ["a","b"].
  std::sort(settings.tags.begin(), settings.tags.end());
  settings.tags.erase(std::unique(settings.tags.begin(), settings.tags.end()), settings.tags.end());
  // Read before the lock; a group without "from" starts at the current ring length.
  const int64_t now = ring_->Len();
  {
    std::lock_guard lock(mu_);
    if (auto it = groups_.find(name); it != groups_.end()) {
      // An existing group is left unchanged either way.
      return it->second.settings == settings ? PutOutcome::kSame : PutOutcome::kConflict;
    }
    Group g;
    g.start = settings.from.value_or(now);
    g.cursor = g.start;
    g.settings = std::move(settings);
    groups_.emplace(name, std::move(g));
    group_count_.store(groups_.size());
    Dirty(name);
    Save();
    // Only the first group starts the watch, and Watch is sent after mu_ is released.
    if (watching_) return PutOutcome::kCreated;
    watching_ = true;
  }
  Watch(now);
  return PutOutcome::kCreated;
}

bool WorkGroups::Delete(const std::string& name) {
  std::vector<std::shared_ptr<ClaimRequest>> gone;
  {
    std::lock_guard lock(mu_);
    if (groups_.erase(name) == 0) return false;
    group_count_.store(groups_.size());
    Dirty(name);
    Save();
    // Waiters for the deleted group are answered with nullopt outside the lock.
    std::erase_if(waiters_, [&](Waiter& w) {
      if (w.request->group != name) return false;
      gone.push_back(std::move(w.request));
      return true;
    });
  }
  for (auto& r : gone) r->reply(std::nullopt);
  return true;
}

GroupInfo WorkGroups::Describe(const std::string& name, const Group& g,
                               GroupClock::time_point now) const {
  GroupInfo info{name,      g.settings,    g.start, g.cursor, {},
                 g.claimed, g.redelivered, g.acked, g.dead,   g.gaps};
  for (const auto& [idx, e] : g.pending) {
    // The time left is reported only for held entries; Describe does not expire leases, so an
    // overdue lease shows a negative value.
    info.pending.push_back({idx, e.consumer, e.deliveries, SecondsOf(now - e.claimed_at),
                            e.held ? SecondsOf(e.due - now) : 0, e.held});
  }
  return info;
}

std::vector<GroupInfo> WorkGroups::List() const {
  const auto now = GroupClock::now();
  std::lock_guard lock(mu_);
  std::vector<GroupInfo> all;
  for (const auto& [name, g] : groups_) all.push_back(Describe(name, g, now));
  return all;
}

std::optional<GroupInfo> WorkGroups::Get(const std::string& name) const {
  const auto now = GroupClock::now();
  std::lock_guard lock(mu_);
  auto it = groups_.find(name);
  if (it == groups_.end()) return std::nullopt;
  return Describe(name, it->second, now);
}

// Releases a delivery: the post goes again at `when`, or, delivered
// max_deliver times, becomes a dead letter.
void WorkGroups::Release(const std::string& name, Group& g, std::map<int64_t, Entry>::iterator it,
                         GroupClock::time_point when, std::vector<DeadLetter>& dead) {
  Dirty(name);
  Entry& e = it->second;
  // With max_deliver 3, an entry released after its third delivery turns dead; with max_deliver 0
  // or less, the first release does.
  if (e.deliveries >= g.settings.max_deliver) {
    dead.push_back({name, it->first, e.deliveries, e.consumer});
    ++g.dead;
    // Erasing invalidates `it`; callers take the next iterator before calling.
    g.pending.erase(it);
    return;
  }
  e.held = false;
  // An expiry passes the old due as `when`, so the post is due again at once.
  e.due = when;
}

// Leases that ran out release their posts. The token stays valid until the
// post is handed out again: a late worker that nobody overtook may still
// acknowledge.
void WorkGroups::ExpireLeases(const std::string& name, Group& g, GroupClock::time_point now,
                              std::vector<DeadLetter>& dead) {
  for (auto it = g.pending.begin(); it != g.pending.end();) {
    // Taken first, because Release may erase `it`.
    auto next = std::next(it);
    // The token is not cleared here, unlike in Nack, so Ack and Extend still work until a
    // redelivery replaces the token.
    if (it->second.held && it->second.due <= now) Release(name, g, it, it->second.due, dead);
    it = next;
  }
}

ClaimBatch WorkGroups::Take(const std::string& name, Group& g, const std::string& consumer,
                            int64_t limit, GroupClock::time_point now) {
  ClaimBatch batch;
  // Kept to spot a cursor that moved over skipped posts, which must be saved too.
  const int64_t cursor_before = g.cursor;
  const auto lease = Seconds(g.settings.lease);
  auto deliver = [&](int64_t idx, Entry& e, vornax::PostRef post) {
    e.consumer = consumer;
    // A fresh token on every delivery makes the earlier holder's token stale.
    e.token = NewToken();
    e.deliveries += 1;
    e.claimed_at = now;
    e.due = now + lease;
    e.held = true;
    ++g.claimed;
    if (e.deliveries > 1) ++g.redelivered;
    batch.posts.push_back({idx, e.deliveries, e.token, std::move(post)});
  };
  // Released posts first, oldest index first.
  for (auto it = g.pending.begin();
       it != g.pending.end() && static_cast<int64_t>(batch.posts.size()) < limit;) {
    auto next = std::next(it);
    Entry& e = it->second;
    // Releases delayed by a Nack stay until their due passes.
    if (!e.held && e.due <= now) {
      // Both nullopt and an error mean the post cannot be read.
      std::optional<Result<vornax::PostRef>> post = ring_->TryRead(it->first);
      if (post && *post) {
        deliver(it->first, e, **post);
      } else {  // gone from the ring while it waited: nothing to hand out
        // Missing released indices 5 and 9 give a gap from 5 to 10.
        if (batch.gap_from < 0) batch.gap_from = batch.gap_to = it->first;
        batch.gap_to = std::max(batch.gap_to, it->first + 1);
        ++g.gaps;
        g.pending.erase(it);
      }
    }
    it = next;
  }
  // Then new posts from the cursor on.
  const int64_t len = ring_->Len();
  // With len 1000 and size 256, the oldest held index is 744.
  const int64_t oldest = std::max<int64_t>(0, len - ring_->Size());
  while (g.cursor < len && static_cast<int64_t>(batch.posts.size()) < limit) {
    std::optional<Result<vornax::PostRef>> post =
        g.cursor < oldest ? std::nullopt : ring_->TryRead(g.cursor);
    if (!post || !*post) {
      // Cursor 100 with oldest 744 jumps in one step: a gap from 100 to 744, and gaps grows by
      // 644; a single unreadable post inside the ring moves the cursor by one.
      const int64_t to = std::max(g.cursor + 1, oldest);
      if (batch.gap_from < 0) batch.gap_from = g.cursor;
      batch.gap_to = to;
      g.gaps += to - g.cursor;
      g.cursor = to;
      continue;
    }
    const int64_t idx = g.cursor++;
    const vornax::PostRef& p = **post;
    // Posts that are skipped leave no pending entry; the cursor still moves past them.
    if (!TagsInclude(*p, g.settings.tags) || IsDeadLetterOf(*p, name)) continue;
    // operator[] makes a fresh entry with zero deliveries.
    deliver(idx, g.pending[idx], p);
  }
  if (!Empty(batch) || g.cursor != cursor_before) Dirty(name);
  return batch;
}

void WorkGroups::Claim(std::shared_ptr<ClaimRequest> request) {
  const auto now = GroupClock::now();
  std::optional<ClaimBatch> batch;
  std::vector<DeadLetter> dead;
  {
    std::lock_guard lock(mu_);
    auto it = groups_.find(request->group);
    if (it != groups_.end()) {
      // Leases are expired first, so posts whose leases ran out can go to this claim.
      ExpireLeases(it->first, it->second, now, dead);
      batch = Take(it->first, it->second, request->consumer, request->limit, now);
      Save();
      // The parked request is set to null so it is not answered here; the dispatcher answers it
      // later.
      if (Empty(*batch) && request->wait > GroupClock::duration::zero()) {
        waiters_.push_back({request, now + request->wait});
        request = nullptr;
        poked_ = true;  // the dispatcher learns of the new deadline
      }
    }
  }
  // The dispatcher is notified only after mu_ is released.
  if (!request) cv_.notify_one();
  WriteDeadLetters(dead);
  // The batch is nullopt when the group does not exist.
  if (request) request->reply(std::move(batch));
}

SettleOutcome WorkGroups::Ack(const std::string& group, int64_t index, const std::string& token) {
  std::lock_guard lock(mu_);
  auto g = groups_.find(group);
  if (g == groups_.end()) return SettleOutcome::kNoGroup;
  auto it = g->second.pending.find(index);
  // An empty token marks a post released by Nack, which no token can settle.
  if (it == g->second.pending.end() || it->second.token.empty() || it->second.token != token) {
    return SettleOutcome::kStale;
  }
  g->second.pending.erase(it);
  ++g->second.acked;
  Dirty(group);
  Save();
  return SettleOutcome::kOk;
}

SettleOutcome WorkGroups::Nack(const std::string& group, int64_t index, const std::string& token,
                               GroupClock::duration delay) {
  std::vector<DeadLetter> dead;
  {
    std::lock_guard lock(mu_);
    auto g = groups_.find(group);
    if (g == groups_.end()) return SettleOutcome::kNoGroup;
    auto it = g->second.pending.find(index);
    if (it == g->second.pending.end() || it->second.token.empty() || it->second.token != token) {
      return SettleOutcome::kStale;
    }
    // Once cleared, the nacking worker can neither ack nor extend this delivery.
    it->second.token.clear();
    // A delay of 0 makes the post due now, for the next claim.
    Release(g->first, g->second, it, GroupClock::now() + delay, dead);
    Save();
    // The poke makes the dispatcher recompute its wake time, and it may hand the post to a waiter.
    poked_ = true;
  }
  cv_.notify_one();
  WriteDeadLetters(dead);
  return SettleOutcome::kOk;
}

SettleOutcome WorkGroups::Extend(const std::string& group, int64_t index, const std::string& token,
                                 double lease) {
  std::lock_guard lock(mu_);
  auto g = groups_.find(group);
  if (g == groups_.end()) return SettleOutcome::kNoGroup;
  auto it = g->second.pending.find(index);
  if (it == g->second.pending.end() || it->second.token.empty() || it->second.token != token) {
    return SettleOutcome::kStale;
  }
  // This also re-holds an expired lease that has not been redelivered, since expiry keeps the
  // token.
  it->second.held = true;
  // A lease of 0 or less uses the group's default.
  it->second.due = GroupClock::now() + Seconds(lease > 0 ? lease : g->second.settings.lease);
  Dirty(group);
  Save();
  return SettleOutcome::kOk;
}

void WorkGroups::Notify() {
  // The relaxed count lets the ring's follower skip the lock entirely while no groups exist.
  if (group_count_.load(std::memory_order_relaxed) == 0) return;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) return;
    poked_ = true;
  }
  cv_.notify_one();
}

// The earliest moment something is due: a wait, a lease, a delayed release.
// Released posts already due wait for a claim of their own group.
GroupClock::time_point WorkGroups::NextDue(GroupClock::time_point now) const {
  auto due = GroupClock::time_point::max();
  for (const Waiter& w : waiters_) due = std::min(due, w.deadline);
  for (const auto& [name, g] : groups_) {
    for (const auto& [idx, e] : g.pending) {
      // Held leases always count, for their expiry; released entries count only when a waiter
      // could take them. Entries already due are left out.
      if (e.due > now && (e.held || !waiters_.empty())) due = std::min(due, e.due);
    }
  }
  return due;
}

void WorkGroups::WriteDeadLetters(const std::vector<DeadLetter>& dead) {
  for (const DeadLetter& d : dead) {
    auto post = std::make_shared<vornax::Post>();
    // No payload: clients take a payload for an object's locator.
    post->Source_ = "vesk";
    post->Tags_ = std::vector<std::string>{kDeadLetterTag, d.group};
    // ReplyingTo holds 32 bits, so the index is truncated.
    post->ReplyingTo_ = std::vector<uint32_t>{static_cast<uint32_t>(d.index)};
    // When WriteNow returns false, the post is sent to the ring as a write whose outcome is
    // ignored.
    if (!ring_->WriteNow(post)) ring_->Send({OpWrite, 0, std::move(post), [](OpResult) {}});
  }
}

void WorkGroups::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto now = GroupClock::now();
    std::vector<DeadLetter> dead;
    std::vector<std::pair<std::shared_ptr<ClaimRequest>, std::optional<ClaimBatch>>> answers;
    for (auto& [name, g] : groups_) ExpireLeases(name, g, now, dead);
    std::erase_if(waiters_, [&](Waiter& w) {
      auto it = groups_.find(w.request->group);
      if (it == groups_.end()) {
        answers.emplace_back(std::move(w.request), std::nullopt);
        return true;
      }
      ClaimBatch batch = Take(it->first, it->second, w.request->consumer, w.request->limit, now);
      // A waiter keeps waiting while nothing came and its deadline is ahead; once the deadline has
      // passed, it is answered with an empty batch.
      if (Empty(batch) && w.deadline > now) return false;
      answers.emplace_back(std::move(w.request), std::move(batch));
      return true;
    });
    // Cleared under the lock after the scan; a poke arriving later is seen by the wait predicates
    // below.
    poked_ = false;
    Save();
    if (!dead.empty() || !answers.empty()) {
      // The lock is released so that ring writes and replies run without mu_.
      lock.unlock();
      WriteDeadLetters(dead);
      for (auto& [request, batch] : answers) request->reply(std::move(batch));
      lock.lock();
      continue;  // look again: more may have come meanwhile
    }
    const auto due = NextDue(now);
    if (due == GroupClock::time_point::max()) {
      // With nothing due, the thread sleeps until it is poked or stopped.
      cv_.wait(lock, [this] { return poked_ || stop_; });
    } else {
      cv_.wait_until(lock, due, [this] { return poked_ || stop_; });
    }
  }
}

}  // namespace vesk::server
