// Writing a section tree as the settings file's YAML text, in one fixed layout
// that people and other tools can rely on:
// - a mapping nested by sections, four spaces of indentation per level, the
//   keys of every level in natural order (NaturalLess);
// - booleans as true/false, integers in decimal, floats in the shortest form
//   that reads back as the same number (3600, 0.5, 1e+06, 1e-05, .inf, .nan);
// - texts plain when that reads back as the same text, double-quoted when the
//   plain form would read as something else ("", "true", "8080", "null", the
//   YAML 1.1 words y/n/yes/no/on/off, dates) or needs escapes (control
//   characters, tabs), single-quoted when YAML forbids the plain form for other
//   reasons (a leading indicator or blank, ": ", " #"), a literal block for
//   texts with line breaks, and !!binary base64 for bytes that are not UTF-8;
// - lists as block sequences, empty lists and sections as [] and {};
// - no document markers, no comments, every line ending in a line feed.
// Every text written reads back, through ParseSettingsYaml, as the same text.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/value.h"

namespace vesk::config {

std::string WriteSettingsYaml(const Value::Map& root);

// Natural order of keys: compared character by character, two letters by
// character code; where exactly one of the two is a letter, the non-letter
// first (the letter first when the equal characters before end in a digit);
// where neither is a letter, the runs of digits that start there compared as
// numbers; a key that is the beginning of another comes first. Letters are the
// ASCII letters and every character beyond ASCII.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace vesk::config
