// The settings store: one layered key-value store per process through which
// every setting is read and written.
//
// Reading a key looks through four layers and takes the first that holds it:
//   1. values set in the process (Set);
//   2. environment variables, once environment mode is on: the variable named
//      after the whole key in upper case (SERVER.SIZE), else its exportable
//      alias (VESK_SERVER_SIZE, see EnvAliasOf), as text; an empty variable
//      does not count; when both are unset but a variable named after one of
//      the key's sections is set and not empty (SERVER), the key reads as
//      absent;
//   3. the settings file, once read;
//   4. registered defaults.
// Keys are case-insensitive (lower-cased on the way in) and dotted by section:
// "server.size" is the entry "size" of the section "server". A key that names a
// section reads as the whole section, merged over all layers. Within each
// layer a value at a key hides everything below it: after Set("server", 5) the
// key "server.size" is absent whatever the file holds.
//
// Environment variables never add keys: AllKeys lists what the set, file and
// default layers hold. Writing the file writes every key with the value that
// Get gives, except that a key hidden only by a section variable keeps the
// value of the layers below the environment, so that such a variable cannot
// make a save drop the file's settings.
//
// Not thread-safe: used from the command's main thread only, before any other
// thread of the command starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/value.h"

namespace vesk::config {

class Store {
 public:
  // Looks up an environment variable; nullopt when it is not set.
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

  Store();

  void SetDefault(std::string_view key, Value value);
  void Set(std::string_view key, Value value);

  // The value of the first layer that holds `key`, or nullopt (absent).
  std::optional<Value> Get(std::string_view key) const;

  // Typed reads: Get, then the conversions of ToBool/ToInt/ToFloat/ToText.
  bool GetBool(std::string_view key) const { return ToBool(Get(key)); }
  int64_t GetInt(std::string_view key) const { return ToInt(Get(key)); }
  double GetFloat(std::string_view key) const { return ToFloat(Get(key)); }
  std::string GetString(std::string_view key) const { return ToText(Get(key)); }

  // Every key that a layer holds, sections flattened into dotted keys, in no
  // particular order. No key of the list is a section of another.
  std::vector<std::string> AllKeys() const;

  void SetConfigFile(std::string path) { file_path_ = std::move(path); }
  const std::string& ConfigFile() const { return file_path_; }
  void AutomaticEnv() { env_on_ = true; }
  void SetEnvLookup(EnvLookup lookup) { env_ = std::move(lookup); }

  // Reads the named file and makes it the file layer, replacing an earlier
  // one. Fails (leaving the layer as it was) when no file is named, or the
  // file is missing, unreadable, or not YAML with a mapping at the top.
  Status ReadInConfig();
  // The same from YAML text.
  Status ReadConfigText(std::string_view yaml);

  // Writes the store to the named file with SaveFile (config/file_save.h),
  // flushed to the disk: atomically where that is safe, else in place; a
  // read-only file is refused; a new file gets 0644 less the umask. Fails with
  // "open|chmod|write|truncate|sync|close|rename <path>: <reason>".
  Status WriteConfig() const;
  // The text that WriteConfig writes.
  std::string ConfigText() const;

 private:
  enum class Presence { kFound, kHidden, kNone };
  std::optional<Value> GetFrom(const std::vector<std::string>& path, const std::string& key,
                               bool skip_env) const;
  Presence Lookup(const Value::Map& layer, const std::vector<std::string>& path,
                  const Value** out) const;
  std::optional<std::string> Env(const std::string& key) const;
  std::optional<std::string> EnvAlias(const std::string& key) const;
  Value MergedSection(const std::string& key, bool skip_env) const;
  Value::Map Effective() const;

  Value::Map set_, file_, defaults_;
  bool env_on_ = false;
  EnvLookup env_;
  std::string file_path_;
};

// The exportable name of the variable that may also hold `key`: "VESK_"
// and the key in upper case with dots and dashes as underscores
// (server.data-dir: VESK_SERVER_DATA_DIR). Empty for a key that no variable
// can be named after (one holding '=' or a NUL byte).
std::string EnvAliasOf(std::string_view key);

// Splits a lower-case dotted key at its dots.
std::vector<std::string> SplitKey(std::string_view key);

// The one store of the process.
Store& Settings();

}  // namespace vesk::config
