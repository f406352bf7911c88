// Reading the settings file's YAML text into a section tree.
//
// The top level must be a mapping; an empty document (or one holding only
// null or comments) gives an empty tree. Plain scalars are typed by
// ResolvePlainScalar; quoted and block scalars are text; !!str, !!int,
// !!float, !!bool, !!null and !!binary tags are honoured (a value that does
// not fit its tag is an error); other tags leave the text as it is. Mapping
// keys are lower-cased, and a key with dots ("server.size") is split into
// nested sections, so the tree matches the store's dotted keys (an empty key
// or key part is an error); keys that then coincide are merged, the later
// value winning. Null values in a mapping
// are left out. Inputs with more than 100000 nodes (anchors and aliases
// count every time they are used) or nested deeper than 200 levels are
// refused, so that no text can make the reader run away.
//
// Pure function, safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/value.h"

namespace vesk::config {

Result<Value::Map> ParseSettingsYaml(std::string_view text);

}  // namespace vesk::config
