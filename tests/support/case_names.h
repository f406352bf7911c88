// Readable names for the cases of a table-driven test, so that each case shows
// under a short name of its own (Suite/Test/Name) instead of the printed bytes
// of its parameter.
//
//   INSTANTIATE_TEST_SUITE_P(Table, SniffTest, testing::ValuesIn(kCases), CaseName());
//
// The parameter type needs a `name` member; the name is cut to letters, digits
// and '_' (gtest's rule) and to kMaxCaseName characters.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace vesk::testing {

inline constexpr size_t kMaxCaseName = 48;

// `text` reduced to a valid gtest case name: other characters become '_',
// runs of '_' fold into one, and the result is at most kMaxCaseName long.
inline std::string CaseNameOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    char k = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    if (k == '_' && (out.empty() || out.back() == '_')) continue;
    out += k;
    if (out.size() == kMaxCaseName) break;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "Case" : out;
}

// A name generator for INSTANTIATE_TEST_SUITE_P that uses the case's `name`.
struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return CaseNameOf(info.param.name);
  }
};

}  // namespace vesk::testing
