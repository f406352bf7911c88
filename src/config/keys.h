// The thirteen settings keys, each bound to its field of Config, and the keys
// read only when present. The first table
// drives the registered defaults (InitSettings), the list of `config keys` and
// the record built from the store (ConfigFromSettings).
//
// Functions here use the process-wide store (Settings()); main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/store.h"

namespace vesk::config {

struct KeyInfo {
  const char* key;
  std::variant<std::string Config::*, bool Config::*, int64_t Config::*, double Config::*> field;
};

// The keys in ascending byte order.
const std::vector<KeyInfo>& Keys();

// Keys read only when some layer holds them (storage, limits and time-outs):
// they have no registered default and are not listed, so that the settings
// file written by `vesk init` and `config keys` stay as they were; absent,
// their field keeps its default. In ascending byte order.
const std::vector<KeyInfo>& OptionalKeys();

// The default of a key: the value its field holds in DefaultConfig().
Value DefaultValue(const KeyInfo& info);

// Registers the default of every key in `store`.
void InitSettings(Store& store = Settings());

// A new record whose every field is the typed read of its key. A key of Keys()
// that no layer holds gives the field's zero value (false, "", 0, 0.0), not its
// default: defaults are registered only where InitSettings runs. A key of
// OptionalKeys() that no layer holds leaves its field's default.
std::shared_ptr<Config> ConfigFromSettings(const Store& store = Settings());

// A key whose value is present but does not convert to its field's kind, so
// that ConfigFromSettings takes the zero value instead.
struct InvalidSetting {
  std::string key;
  std::string value;  // the value's text
  std::string kind;   // "a boolean", "an integer", "a number", "a text"
};
std::vector<InvalidSetting> InvalidSettings(const Store& store = Settings());

}  // namespace vesk::config
