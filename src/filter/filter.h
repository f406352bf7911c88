// Filters: what a filter bank holds, and the tag filter that routes posts to a
// listener by their tags.
//
// A filter either passes a post, sending it on its channel for its listener, or
// rejects it with ErrFiltered. A tag filter's channel holds exactly one post: a
// pass waits while the listener has not taken the previous post, so a listener
// receives passing posts one at a time, in the order they were offered.
#pragma once

#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "filter/tag_set.h"
#include "vesk/post.h"

namespace vesk::filter {

using PostChannel = Channel<PostPtr>;
using PostChannelPtr = std::shared_ptr<PostChannel>;

// The rejection of a filter: "trapped by filter". Always this very value, so
// callers recognise it with ErrFiltered.Is(error).
extern const vesk::Error ErrFiltered;

// Anything a FilterBank can hold. (The filter operation is called Filter, so the
// interface itself cannot carry that name in C++.)
class FilterInterface {
 public:
  virtual ~FilterInterface() = default;
  // Passes the post on (success) or rejects it with ErrFiltered.
  virtual Status Filter(const PostPtr& post) = 0;
  // The channel on which passing posts arrive; the listener receives from it.
  virtual PostChannelPtr Outgoing() const = 0;
};

using FilterPtr = std::shared_ptr<FilterInterface>;

// A filter that passes the posts whose tags include all of its own. It offers
// its TagSet's String and Matches as its own. Filter may block (see above);
// Outgoing may be called from any thread.
class TagFilter : public TagSet, public FilterInterface {
 public:
  explicit TagFilter(const TagList& tags);

  Status Filter(const PostPtr& post) override;
  PostChannelPtr Outgoing() const override { return outgoing_ch_; }

 private:
  PostChannelPtr outgoing_ch_;  // one slot: the filter sends, the listener receives
};

// A filter for `tags` with a new one-slot channel.
std::shared_ptr<TagFilter> NewTagFilter(const TagList& tags);

}  // namespace vesk::filter
