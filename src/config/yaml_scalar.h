// The typing of plain (unquoted) scalars in the settings file, shared by the
// reader, which types what it reads, and the writer, which quotes every text
// that would not read back as the same text. Pure functions.
#pragma once

#include <string_view>

#include "config/value.h"

namespace vesk::config {

// The value that a plain scalar reads as:
// - null, Null, NULL, ~ and the empty text: a Null value (absent);
// - true/True/TRUE, false/False/FALSE: a boolean;
// - integers with an optional sign, in decimal or with a 0x, 0o or 0b prefix,
//   "_" allowed between digits: an int64 (Kind::kInt), an unsigned value beyond
//   that range (Kind::kUint64), and a decimal one beyond both a float;
// - decimal numbers with a point or an exponent, and .inf/-.inf/.nan in their
//   three capitalisations: a float;
// - anything else, dates included: the text itself.
Value ResolvePlainScalar(std::string_view text);

// An integer scalar as above (no null, no float). Used for explicit !!int tags.
bool ResolveIntScalar(std::string_view text, Value& out);

}  // namespace vesk::config
