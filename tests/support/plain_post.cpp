/*
 * Builds a shared PlainPost that holds only an index and tags, for tests.
 */
#include "support/plain_post.h"

namespace vesk::testing {

PostPtr MakePost(uint32_t index, TagList tags) {
  auto p = std::make_shared<PlainPost>();
  p->index_ = index;
  p->SetTags(std::move(tags));
  return p;
}

}  // namespace vesk::testing
