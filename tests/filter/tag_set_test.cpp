/*
 * Tests TagSet. String sorts by byte order, drops duplicates and joins with commas. Matches is a
 * subset test: a post passes when its distinct tags include all of the filter's distinct tags.
 * Nullopt and an empty list both count as no tags.
 */
#include "filter/tag_set.h"

#include <gtest/gtest.h>

namespace vesk::filter {
namespace {

TEST(TagSetTest, StringIsSortedDistinctAndCommaJoined) {
  EXPECT_EQ(NewTagSet(std::vector<std::string>{"b", "a", "c", "a"}).String(), "a,b,c");
  EXPECT_EQ(NewTagSet(std::vector<std::string>{"c", "a", "b"}).String(), "a,b,c");
  EXPECT_EQ(NewTagSet(std::vector<std::string>{}).String(), "");
  EXPECT_EQ(NewTagSet(std::nullopt).String(), "");
  // Byte order: upper case sorts before lower case.
  EXPECT_EQ(NewTagSet(std::vector<std::string>{"b", "B", "a"}).String(), "B,a,b");
}

// One row of the match table: the filter's tags, the post's tags, and whether the post should
// pass.
struct MatchCase {
  TagList filter;
  TagList post;
  bool passes;
};

TEST(TagSetTest, MatchesWhenThePostCarriesEveryFilterTag) {
  using V = std::vector<std::string>;
  const MatchCase cases[] = {
      {V{}, std::nullopt, true},
      {std::nullopt, V{"x"}, true},
      {V{}, V{}, true},
      {V{"a", "b"}, V{"b", "a", "c"}, true},
      {V{"a", "b"}, V{"a", "b"}, true},
      {V{"a", "b"}, V{"a", "a"}, false},  // one distinct tag
      {V{"a", "b"}, V{"a"}, false},
      {V{"a", "b"}, V{"A", "b"}, false},  // case counts
      {V{"a"}, std::nullopt, false},
      {V{"a"}, V{}, false},
      {V{"a"}, V{"a "}, false},  // white space counts
      {V{"a"}, V{"b", "c", "a"}, true},
      {V{"a", "a"}, V{"a"}, true},  // repeated filter tags count once
  };
  for (const MatchCase& c : cases) {
    TagSet f = NewTagSet(c.filter);
    // The failure message prints both normalised sets, so a failing row can be told apart from the
    // others.
    EXPECT_EQ(f.Matches(NewTagSet(c.post)), c.passes)
        << "filter {" << f.String() << "} post {" << NewTagSet(c.post).String() << "}";
  }
}

}  // namespace
}  // namespace vesk::filter
