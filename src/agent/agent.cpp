#include "agent/agent.h"

namespace vesk::agent {

veskAgent::veskAgent(VeskBlackboardPtr bb) : bb_(std::move(bb)), filters(filter::NewFilterBank()) {}

Status veskAgent::Hello() {
  Result<int64_t> len = bb_->Len();
  if (!len) return len.error();
  // Posts written before this moment are never fetched; our own hello is the
  // first post that Fetch hands over.
  last_read.store(*len, std::memory_order_release);
  return bb_->Write(bb_->MessageHello());
}

Status veskAgent::Goodbye() { return bb_->Write(bb_->MessageGoodbye()); }

Status veskAgent::Fetch() {
  Result<int64_t> len = bb_->Len();
  if (!len) return len.error();
  for (int64_t i = last_read.load(std::memory_order_acquire); i < *len; ++i) {
    Result<PostPtr> post = bb_->Read(i);
    // last_read stays at i, so the next call starts again at this post.
    if (!post) return post.error();
    (void)filters->Filter(*post);
    last_read.store(i + 1, std::memory_order_release);
  }
  return Ok();
}

Status veskAgent::Post(Bytes metadata, Bytes data, TagList tags) {
  PostPtr post = bb_->MessagePost();
  post->SetMetadata(std::move(metadata));
  post->SetData(std::move(data));
  post->SetTags(std::move(tags));
  return bb_->Write(post);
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
