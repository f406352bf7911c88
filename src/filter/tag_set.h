// TagSet: the tags that a post must carry to pass a tag filter.
//
// A set of strings compared byte for byte (case and white space count), with
// no order and no duplicates. Immutable after construction, so safe to read
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vesk/post.h"

namespace vesk::filter {

class TagSet {
 public:
  TagSet() = default;
  // Each string of `tags` once; absent or empty gives the empty set.
  explicit TagSet(const TagList& tags);

  // The tags in ascending byte order joined by "," (no blanks); "" when empty.
  std::string String() const;

  // Whether a post whose tags form `incoming` passes a filter with this set:
  // true exactly when `incoming` holds every tag of this set. Extra tags on the
  // post do not matter, and the empty set passes everything.
  bool Matches(const TagSet& incoming) const;

  bool Contains(std::string_view tag) const;
  std::size_t Size() const { return tags_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> tags_;
};

TagSet NewTagSet(const TagList& tags);

}  // namespace vesk::filter
