// Every setting the program reads, in one table: its key, the field of Config
// it fills, its kind and a one-line description; its default is the field's
// value in DefaultConfig(). The table drives the registered defaults
// (InitSettings), `config get` of a key the file lacks, `config keys`, the
// checks of `config set`, shell completion, the record built from the store
// (ConfigFromSettings) and the settings page (docs/settings.md).
//
// Thirteen of the keys are the ones `vesk init` writes (Keys()); the others
// are read only when some layer holds them (OptionalKeys()), so that the file
// `vesk init` writes stays as it was.
//
// Functions here use the process-wide store (Settings()) unless given one;
// main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/store.h"

namespace vesk::config {

// What a setting's value must be.
enum class Kind {
  kText,
  kBool,
  kInt,
  kFloat,
  kDuration,  // seconds: a number, 0 or more
  kChoice,    // one of KeyInfo::choices
};

struct KeyInfo {
  const char* key;
  std::variant<std::string Config::*, bool Config::*, int64_t Config::*, double Config::*> field;
  const char* field_name;  // the field's name in Config
  Kind kind;
  bool written_by_init;  // one of the thirteen keys of the file `vesk init` writes
  const char* description;
  std::vector<std::string> choices;  // kChoice only
};

// Every setting, in ascending byte order of the keys.
const std::vector<KeyInfo>& AllSettings();

// The thirteen keys `vesk init` writes, in ascending byte order.
const std::vector<KeyInfo>& Keys();

// The keys read only when some layer holds them: they have no registered
// default in InitSettings, so that the file `vesk init` writes stays as it
// was; absent, their field keeps its default. In ascending byte order.
const std::vector<KeyInfo>& OptionalKeys();

// The setting named `key` (in any case), or null.
const KeyInfo* FindSetting(std::string_view key);

// The known key nearest to `key` by edit distance (the first of equals).
std::string ClosestKey(std::string_view key);

// The default of a key: the value its field holds in DefaultConfig().
Value DefaultValue(const KeyInfo& info);

// The kind's name as the settings page shows it: "text", "boolean",
// "integer", "number", "duration (seconds)", "one of: a, b".
std::string KindName(const KeyInfo& info);

// Empty when `value` is one that `config set` may store for the key, else
// what the key wants: "an integer", "a boolean (true or false)", "a number",
// "a duration in seconds (a number, 0 or more)", "one of memory, sqlite,
// jetstream", "a text".
std::string WantedFor(const KeyInfo& info, const Value& value);

// Registers the default of every key `vesk init` writes in `store`.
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

// The settings page (docs/settings.md) in Markdown, made from the table.
std::string SettingsPage();

}  // namespace vesk::config
