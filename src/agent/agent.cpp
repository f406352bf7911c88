#include "agent/agent.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/log.h"

namespace vesk::agent {

veskAgent::veskAgent(VeskBlackboardPtr bb)
    : bb_(std::move(bb)),
      filters(filter::NewFilterBank()),
      batches_(dynamic_cast<BatchReader*>(bb_.get())),
      info_(dynamic_cast<BoardInfo*>(bb_.get())) {}

Status veskAgent::Hello() {
  Result<int64_t> len = bb_->Len();
  if (!len) return len.error();
  // Posts written before this moment are never fetched; our own hello is the
  // first post that Fetch hands over.
  last_read.store(*len, std::memory_order_release);
  if (info_) board_ = info_->Board();
  return bb_->Write(bb_->MessageHello());
}

bool veskAgent::NewBoard(const std::string& seen, int64_t oldest) {
  if (seen.empty() || seen == board_) return false;
  std::string was = std::exchange(board_, seen);
  if (was.empty()) return false;
  log::Warn(
      fmt::format("the blackboard is a new one (board {}, was {}): reading again from its post {}",
                  seen, was, oldest));
  last_read.store(oldest, std::memory_order_release);
  return true;
}

Status veskAgent::Goodbye() { return bb_->Write(bb_->MessageGoodbye()); }

// A Fetch over a connection that offers batches waits this long for a new
// post before it returns with none (the caller then simply calls again).
constexpr std::chrono::milliseconds kBatchWait(30000);
constexpr int64_t kBatchLimit = 1000;

Status veskAgent::Fetch() {
  if (batches_) {
    const int64_t from = last_read.load(std::memory_order_acquire);
    Result<std::optional<PostBatch>> batch =
        batches_->ReadBatch(from, kBatchLimit, kBatchWait, board_);
    if (!batch) return batch.error();
    if (*batch) {
      // A new blackboard: its posts come with the next call, from its oldest.
      if (NewBoard((*batch)->board, (*batch)->oldest)) return Ok();
      return Deliver(from, **batch);
    }
    batches_ = nullptr;  // the blackboard offers none: poll from now on
  }
  return Poll();
}

Status veskAgent::Deliver(int64_t from, const PostBatch& batch) {
  if (from < batch.oldest) {
    // Posts were lost to the ring: the same error as reading the first of
    // them, and last_read stays there, as when polling.
    Result<PostPtr> lost = bb_->Read(from);
    if (!lost) return lost.error();
    return Poll();  // it came back (a restarted blackboard): read as usual
  }
  for (size_t i = 0; i < batch.posts.size(); ++i) {
    (void)filters->Filter(batch.posts[i]);
    last_read.store(from + static_cast<int64_t>(i) + 1, std::memory_order_release);
  }
  if (batch.next > from) last_read.store(batch.next, std::memory_order_release);
  return Ok();
}

Status veskAgent::Poll() {
  Result<int64_t> len = bb_->Len();
  if (!len) return len.error();
  // Without batches the oldest post held is unknown: a new blackboard is read
  // from its first.
  if (info_ && NewBoard(info_->Board(), 0)) return Ok();
  for (int64_t i = last_read.load(std::memory_order_acquire); i < *len; ++i) {
    Result<PostPtr> post = bb_->Read(i);
    // last_read stays at i, so the next call starts again at this post.
    if (!post) return post.error();
    (void)filters->Filter(*post);
    last_read.store(i + 1, std::memory_order_release);
  }
  return Ok();
}

PostPtr veskAgent::MakePost(Bytes metadata, Bytes data, TagList tags) {
  PostPtr post = bb_->MessagePost();
  post->SetMetadata(std::move(metadata));
  post->SetData(std::move(data));
  post->SetTags(std::move(tags));
  return post;
}

Status veskAgent::Post(Bytes metadata, Bytes data, TagList tags) {
  return bb_->Write(MakePost(std::move(metadata), std::move(data), std::move(tags)));
}

Result<int64_t> veskAgent::PostIndexed(Bytes metadata, Bytes data, TagList tags) {
  PostPtr post = MakePost(std::move(metadata), std::move(data), std::move(tags));
  if (info_) return info_->WriteIndexed(post);
  if (Status s = bb_->Write(post); !s) return s.error();
  return int64_t{-1};
}

filter::PostChannelPtr veskAgent::ListenFor(const TagList& tags) {
  auto f = filter::NewTagFilter(tags);
  filters->Insert(f);
  return f->Outgoing();
}

VeskAgentPtr NewVeskAgent(VeskBlackboardPtr bb) {
  return std::make_shared<veskAgent>(std::move(bb));
}

}  // namespace vesk::agent
