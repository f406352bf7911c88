#include "filter/filter.h"

namespace vesk::filter {

const vesk::Error ErrFiltered("trapped by filter");

TagFilter::TagFilter(const TagList& tags)
    : TagSet(tags), outgoing_ch_(std::make_shared<PostChannel>(1)) {}

Status TagFilter::Filter(const PostPtr& post) {
  if (!Matches(NewTagSet(post->Tags()))) return ErrFiltered;
  // Waits while the listener has not taken the previous post.
  outgoing_ch_->Send(post);
  return Ok();
}

std::shared_ptr<TagFilter> NewTagFilter(const TagList& tags) {
  return std::make_shared<TagFilter>(tags);
}

}  // namespace vesk::filter
