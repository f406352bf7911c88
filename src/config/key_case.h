// Case folding of settings keys: the store lower-cases every key it is given
// or reads, and environment variables are named after the upper-cased key.
//
// Every character with a simple (one-to-one) case mapping in Unicode folds;
// every other byte, invalid UTF-8 included, is kept. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace vesk::config {

inline std::string LowerKey(std::string_view key) { return text::LowerUnicode(key); }
inline std::string UpperKey(std::string_view key) { return text::UpperUnicode(key); }

}  // namespace vesk::config
