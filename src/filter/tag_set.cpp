/*
 * Builds a hashed string set from an optional tag list, renders it sorted for display, and tests
 * whether another set covers it.
 */
#include "filter/tag_set.h"

#include <algorithm>
#include <vector>

namespace vesk::filter {

TagSet::TagSet(const TagList& tags) {
  if (tags) tags_.insert(tags->begin(), tags->end());
}

std::string TagSet::String() const {
  // Hash order is unspecified, so the tags are copied as views and sorted to give a stable text;
  // for example, {b,a} gives "a,b".
  std::vector<std::string_view> sorted(tags_.begin(), tags_.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    out += sorted[i];
  }
  return out;
}

bool TagSet::Matches(const TagSet& incoming) const {
  // A post with fewer distinct tags cannot hold all of ours.
  if (incoming.Size() < Size()) return false;
  return std::all_of(tags_.begin(), tags_.end(),
                     [&](const std::string& t) { return incoming.Contains(t); });
}

bool TagSet::Contains(std::string_view tag) const { return tags_.find(tag) != tags_.end(); }

TagSet NewTagSet(const TagList& tags) { return TagSet(tags); }

}  // namespace vesk::filter
