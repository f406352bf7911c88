/*
 * Implements the layered store on three maps (set, file and defaults) plus an environment lookup
 * function. Get lower-cases the key, splits it at its dots and walks the layers in GetFrom, where
 * Lookup tells whether a layer holds the key, hides it or lacks it. Section reads and saves both
 * start from AllKeys, which flattens the layers into leaf keys. MergedSection and Effective then
 * re-read each of those leaves through GetFrom.
 */
#include "config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "config/file_save.h"
#include "config/key_case.h"
#include "config/os_error.h"
#include "config/yaml_reader.h"
#include "config/yaml_writer.h"

namespace vesk::config {
namespace {

// Joins the first n parts with dots: ["server", "tls", "on"] with n = 2 gives "server.tls".
std::string Join(const std::vector<std::string>& path, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

// Puts `value` at `path` below `map`, making sections on the way (and
// replacing a value that stands where a section must go).
void InsertAt(Value::Map& map, const std::vector<std::string>& path, Value value) {
  // path must hold at least one part, which SplitKey always gives; operator[] creates each missing
  // section on the way.
  Value::Map* cur = &map;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*cur)[path[i]];
    if (!next.IsMap()) next = Value::OfMap({});
    cur = &next.map;
  }
  (*cur)[path.back()] = std::move(value);
}

// Only leaves are listed, so no listed key ever names a section.
void Flatten(const Value::Map& map, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [key, value] : map) {
    std::string full = prefix.empty() ? key : prefix + "." + key;
    if (value.IsMap())
      Flatten(value.map, full, out);  // an empty section holds no key
    else
      out.push_back(full);
  }
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK so that a FIFO in the file's place cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OsError("open", path, errno);
  struct stat st {};
  // A directory is reported as EISDIR and any other non-regular file as EINVAL, both under the
  // operation "read".
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return OsError("read", path, err);
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string EnvAliasOf(std::string_view key) {
  // Callers take the empty result to mean that the key has no alias.
  if (key.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return "";
  std::string name = "VESK_" + UpperKey(key);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name;
}

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    // Text without dots gives one part, so the result is never empty; a trailing or doubled dot
    // gives empty parts, as in "a." giving ["a", ""].
    out.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Environment reads go to the process environment until SetEnvLookup replaces the function.
Store::Store() : env_(ProcessEnv) {}

void Store::SetDefault(std::string_view key, Value value) {
  InsertAt(defaults_, SplitKey(LowerKey(key)), std::move(value));
}

void Store::Set(std::string_view key, Value value) {
  InsertAt(set_, SplitKey(LowerKey(key)), std::move(value));
}

// kHidden means a non-section value stands on the way: in a layer holding server = 5,
// "server.size" is hidden. kNone means some part is missing.
Store::Presence Store::Lookup(const Value::Map& layer, const std::vector<std::string>& path,
                              const Value** out) const {
  const Value::Map* cur = &layer;
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = cur->find(path[i]);
    if (it == cur->end()) return Presence::kNone;
    if (i + 1 == path.size()) {
      *out = &it->second;
      return Presence::kFound;
    }
    if (!it->second.IsMap()) return Presence::kHidden;
    cur = &it->second.map;
  }
  return Presence::kNone;
}

std::optional<std::string> Store::Env(const std::string& key) const {
  // No variable can be named after such a key: "X=Y" would read the
  // variable X's value with the key's rest as its prefix, and the lookup of
  // "x\0y" would stop at the NUL byte and read X.
  if (key.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return std::nullopt;
  std::optional<std::string> v = env_(UpperKey(key));
  if (v && v->empty()) return std::nullopt;  // an empty variable does not count
  return v;
}

std::optional<std::string> Store::EnvAlias(const std::string& key) const {
  std::string name = EnvAliasOf(key);
  if (name.empty()) return std::nullopt;
  std::optional<std::string> v = env_(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<Value> Store::GetFrom(const std::vector<std::string>& path, const std::string& key,
                                    bool skip_env) const {
  auto from_layer = [&](const Value::Map& layer, std::optional<Value>& out) {
    const Value* v = nullptr;
    Presence p = Lookup(layer, path, &v);
    // A found section is rebuilt from all layers, not just this one. A hidden key leaves out empty
    // but still stops the search, so lower layers cannot show it.
    if (p == Presence::kFound) out = v->IsMap() ? MergedSection(key, skip_env) : *v;
    return p != Presence::kNone;
  };
  std::optional<Value> out;
  if (from_layer(set_, out)) return out;
  if (env_on_ && !skip_env) {
    // The dotted name first, then its exportable alias; either is the key's
    // own variable, which a section variable does not hide.
    if (std::optional<std::string> e = Env(key)) return Value::String(*e);
    if (std::optional<std::string> e = EnvAlias(key)) return Value::String(*e);
    // For "a.b.c" this tests the variables A and A.B. If either is set and not empty, the key
    // reads as absent and the file and defaults are skipped.
    for (size_t n = 1; n < path.size(); ++n)
      if (Env(Join(path, n))) return std::nullopt;
  }
  if (from_layer(file_, out)) return out;
  from_layer(defaults_, out);
  return out;
}

Value Store::MergedSection(const std::string& key, bool skip_env) const {
  Value::Map section;
  std::string prefix = key + ".";
  for (const std::string& k : AllKeys()) {
    // The trailing dot in the prefix keeps "serverx.port" out of the section "server".
    if (k.compare(0, prefix.size(), prefix) != 0) continue;
    // Each leaf goes through GetFrom so that environment values and hiding apply key by key; a
    // leaf that reads as absent is left out of the section.
    if (std::optional<Value> v = GetFrom(SplitKey(k), k, skip_env))
      InsertAt(section, SplitKey(std::string_view(k).substr(prefix.size())), std::move(*v));
  }
  return Value::OfMap(std::move(section));
}

std::optional<Value> Store::Get(std::string_view key) const {
  std::string k = LowerKey(key);
  return GetFrom(SplitKey(k), k, false);
}

std::vector<std::string> Store::AllKeys() const {
  std::set<std::string> keys;
  // True when a key from a higher layer already holds one of k's prefixes (a value above) or
  // starts with k and a dot (a section above).
  auto conflicts = [&keys](const std::string& k) {
    for (size_t dot = k.find('.'); dot != std::string::npos; dot = k.find('.', dot + 1))
      if (keys.count(k.substr(0, dot))) return true;  // a value above hides it
    std::string below = k + ".";
    auto it = keys.lower_bound(below);
    return it != keys.end() && it->compare(0, below.size(), below) == 0;  // a section above
  };
  // Layers go from highest to lowest. A layer's keys are inserted only after all of them are
  // checked, so a key is weighed against higher layers and never against its own.
  for (const Value::Map* layer : {&set_, &file_, &defaults_}) {
    std::vector<std::string> leaves;
    Flatten(*layer, "", leaves);
    std::vector<std::string> accepted;
    for (std::string& k : leaves)
      if (!conflicts(k)) accepted.push_back(std::move(k));
    keys.insert(accepted.begin(), accepted.end());
  }
  return {keys.begin(), keys.end()};
}

Value::Map Store::Effective() const {
  Value::Map root;
  for (const std::string& k : AllKeys()) {
    std::vector<std::string> path = SplitKey(k);
    std::optional<Value> v = GetFrom(path, k, false);
    // Hidden only by a section variable such as SERVER: keep what lies below.
    if (!v && env_on_) v = GetFrom(path, k, true);
    if (v) InsertAt(root, path, std::move(*v));
  }
  return root;
}

Status Store::ReadConfigText(std::string_view yaml) {
  Result<Value::Map> parsed = ParseSettingsYaml(yaml);
  if (!parsed) return parsed.error();
  // The file layer is replaced only after a successful parse, so a failed read leaves the old one
  // in place.
  file_ = std::move(*parsed);
  return Ok();
}

Status Store::ReadInConfig() {
  if (file_path_.empty()) return Error("no settings file named");
  Result<std::string> text = ReadWholeFile(file_path_);
  if (!text) return text.error();
  // Only parse errors get the path prefix; open and read errors already carry the path.
  if (Status s = ReadConfigText(*text); !s) return Wrap("while parsing " + file_path_, s.error());
  return Ok();
}

std::string Store::ConfigText() const { return WriteSettingsYaml(Effective()); }

Status Store::WriteConfig() const {
  if (file_path_.empty()) return Error("no settings file named");
  return SaveFile(file_path_, ConfigText(), 0644, true);
}

Store& Settings() {
  // Built on the first call and shared by every later caller in the process.
  static Store store;
  return store;
}

}  // namespace vesk::config
