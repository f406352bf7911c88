// Reading numbers from text, shared by the typed reads of settings and by the
// settings file reader. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::config {

// An integer with an optional sign, in decimal, or with a 0x, 0o or 0b prefix
// (either case), or with a leading 0 as octal ("010" is 8). No blanks, no
// underscores. nullopt when the text is not such an integer or lies outside
// the int64 range.
std::optional<int64_t> ParseIntText(std::string_view text);

// Decimal floating-point text: optional sign, digits with an optional point
// (at least one digit on either side), optional exponent. nullopt for any
// other text and for a magnitude too large for a double.
std::optional<double> ParseFloatText(std::string_view text);

// Digits of `base` (2, 8, 10 or 16) only, at least one, as an unsigned value;
// nullopt on any other character or on overflow.
std::optional<uint64_t> ParseDigits(std::string_view digits, int base);

}  // namespace vesk::config
