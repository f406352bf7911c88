// Case folding of settings keys: the store lower-cases every key it is given
// or reads, and environment variables are named after the upper-cased key.
//
// ASCII letters fold, and so do the letters of the Latin-1 supplement, Greek
// and Cyrillic that have a one-to-one case partner; every other byte, invalid
// UTF-8 included, is kept. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vesk::config {

std::string LowerKey(std::string_view key);
std::string UpperKey(std::string_view key);

}  // namespace vesk::config
