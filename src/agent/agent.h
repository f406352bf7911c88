// The agent: how a participant takes part in a blackboard.
//
// An agent wraps one blackboard connection and one filter bank and remembers
// how far it has read (last_read). Reading is driven from outside: a polling
// thread calls Fetch again and again, and each call hands the posts written
// since the previous call to the filter bank, whose tag filters pass matching
// posts to the listeners' one-slot channels.
//
// Threads: Fetch runs on one polling thread at a time, and Hello (which also
// sets last_read) is called before that thread starts. ListenFor may be called
// from any thread; it waits while a filtering pass waits for a listener. The
// connection's operations may run on any thread. Every error of the connection
// reaches the caller unchanged; the agent logs nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "filter/filter.h"
#include "filter/filter_bank.h"
#include "vesk/post.h"
#include "vesk/transit.h"

namespace vesk::agent {

class VeskAgent {
 public:
  virtual ~VeskAgent() = default;

  // Reads every post from last_read up to the length asked for at the start,
  // hands each to the filter bank (waiting while a listener's slot is taken) and
  // advances last_read past it. Stops at the first failed read and gives its
  // error; last_read then stays at that post, so the next call retries it.
  // With a new post to hand over and no listener, the process aborts.
  // A connection that offers batches (BatchReader, GET /posts) is asked for
  // the posts from last_read on in one request that waits up to 30 s for a
  // first one; a blackboard without batches is polled from then on. Posts lost
  // to the ring give the error of reading the first lost one, either way.
  // A connection that names its blackboard (BoardInfo) lets Fetch notice a
  // new blackboard behind the same address (a server in memory restarted,
  // numbering from 0 again): it logs a warning and starts again from the new
  // blackboard's oldest post instead of waiting for an index it may never
  // reach.
  virtual Status Fetch() = 0;
  // Writes a goodbye post; last_read is unchanged.
  virtual Status Goodbye() = 0;
  // Sets last_read to the blackboard's length, then writes a hello post. When
  // the length cannot be had, nothing is written and last_read is unchanged.
  virtual Status Hello() = 0;
  virtual Result<int64_t> Len() = 0;
  // Registers a listener for the posts whose tags include all of `tags` and
  // gives the receiving end of its one-slot channel.
  virtual filter::PostChannelPtr ListenFor(const TagList& tags) = 0;
  virtual std::string Name() const = 0;
  // Writes a new post from this agent with the given payloads and tags, each
  // stored as received (absent stays absent, empty stays empty).
  virtual Status Post(Bytes metadata, Bytes data, TagList tags) = 0;
  virtual Result<PostPtr> Read(int64_t idx) = 0;
  virtual void SetName(std::string name) = 0;
  virtual Status Write(const PostPtr& post) = 0;
};

using VeskAgentPtr = std::shared_ptr<VeskAgent>;

// The one implementation of VeskAgent. Len, Name, Read, SetName and Write go
// straight to the connection.
class veskAgent final : public VeskAgent {
 public:
  explicit veskAgent(VeskBlackboardPtr bb);

  Status Fetch() override;
  Status Goodbye() override;
  Status Hello() override;
  Result<int64_t> Len() override { return bb_->Len(); }
  filter::PostChannelPtr ListenFor(const TagList& tags) override;
  std::string Name() const override { return bb_->Name(); }
  Status Post(Bytes metadata, Bytes data, TagList tags) override;
  Result<PostPtr> Read(int64_t idx) override { return bb_->Read(idx); }
  void SetName(std::string name) override { bb_->SetName(std::move(name)); }
  Status Write(const PostPtr& post) override { return bb_->Write(post); }

  // As Post; gives the index the blackboard gave the post, or -1 when the
  // connection cannot tell (see BoardInfo).
  Result<int64_t> PostIndexed(Bytes metadata, Bytes data, TagList tags);

  // The index of the next post that Fetch reads.
  int64_t LastRead() const { return last_read.load(std::memory_order_acquire); }
  const VeskBlackboardPtr& Blackboard() const { return bb_; }

 private:
  // Written by Hello and the polling thread only (never at once); atomic so
  // that other threads may read it for reporting.
  std::atomic<int64_t> last_read{0};
  VeskBlackboardPtr bb_;
  filter::FilterBankPtr filters;
  // bb_ as a batch reader while it may offer batches; null once it has
  // answered that it offers none, or when it never could. Polling thread only.
  BatchReader* batches_;
  // bb_ as a connection that names its blackboard, or null.
  BoardInfo* info_;
  // The id of the blackboard last_read counts in ("" until one is named).
  // Written by Hello and the polling thread only, as last_read.
  std::string board_;

  Status Poll();
  Status Deliver(int64_t from, const PostBatch& batch);
  // Whether `seen` names another blackboard than board_: then logs it and
  // starts again at `oldest`. The first id named is taken silently.
  bool NewBoard(const std::string& seen, int64_t oldest);
  PostPtr MakePost(Bytes metadata, Bytes data, TagList tags);
};

// An agent over `bb` with last_read 0 and a new, empty filter bank.
VeskAgentPtr NewVeskAgent(VeskBlackboardPtr bb);

// An agent over a new HTTP transporter for `bb_addr` (host:port). The name is
// empty; callers set it with SetName before anything else.
VeskAgentPtr GetDefaultAgent(const std::string& bb_addr);

}  // namespace vesk::agent
