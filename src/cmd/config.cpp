// `vesk config get|set|show|keys`: read and change the project's settings.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "cmd/actions.h"
#include "config/key_case.h"
#include "config/keys.h"
#include "config/number_text.h"
#include "config/store.h"
#include "project/project.h"

namespace vesk::cmd {
namespace {

// Finds the project's settings file and reads it into the store, with the
// environment layer on. Ends the process when there is no project or no
// readable file.
void LoadProjectSettings() {
  Result<std::string> path = project::GetConfigPath();
  if (!path) log::Fatal(path.error().message());
  project::ReadConfig(*path);
}

// The value that `config set` stores: a 64-bit integer for decimal digits
// with an optional sign, a boolean for the usual spellings, else the text.
config::Value TypeSetValue(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
  if (decimal) {
    // Leading zeros are decimal here ("007" is 7): strip them before parsing,
    // since the shared parser reads a leading zero as octal.
    std::string sign = text.substr(0, text.size() - digits.size());
    size_t nz = digits.find_first_not_of('0');
    std::string body = nz == std::string_view::npos ? "0" : std::string(digits.substr(nz));
    if (std::optional<int64_t> v = config::ParseIntText(sign + body))
      return config::Value::Int64(*v);
  }
  static const char* const kTrue[] = {"t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (text == t) return config::Value::Bool(true);
  for (const char* f : kFalse)
    if (text == f) return config::Value::Bool(false);
  return config::Value::String(text);
}

// A key is a dotted name whose parts are not empty ("server.size").
bool ValidKey(const std::string& key) {
  std::vector<std::string> parts = config::SplitKey(key);
  return std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); });
}

std::vector<std::string> SortedKeys(const config::Store& store) {
  std::vector<std::string> keys = store.AllKeys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Prints "<key as typed>: <value> (<type>)", or ends with "not configured".
void getConfigParameter(const std::string& param) {
  std::optional<config::Value> v = config::Settings().Get(param);
  if (!v) log::Fatal("not configured: " + param);
  if (v->IsMap()) {
    // A section is not a setting: name the keys it holds instead.
    std::string prefix = config::LowerKey(param) + ".";
    std::vector<std::string> below;
    for (const std::string& k : SortedKeys(config::Settings()))
      if (k.compare(0, prefix.size(), prefix) == 0) below.push_back(k);
    log::Fatal(fmt::format("{} is a section, not a key; its keys: {}", param,
                           below.empty() ? "none" : fmt::format("{}", fmt::join(below, ", "))));
  }
  fmt::print("{}: {} ({})\n", param, config::ValueText(*v), config::TypeName(*v));
}

}  // namespace

void ConfigGetAction(const Args& args) {
  if (args.empty()) log::Fatal("usage: vesk config get KEY");
  LoadProjectSettings();
  // A known key that the file lacks reads as its default (a section variable
  // such as SERVER still hides it).
  if (const config::KeyInfo* known = config::FindSetting(args[0]))
    config::Settings().SetDefault(known->key, config::DefaultValue(*known));
  getConfigParameter(args[0]);
}

void ConfigSetAction(const Args& args) {
  if (args.size() < 2) log::Fatal("usage: vesk config set KEY VALUE");
  const std::string& key = args[0];
  if (!ValidKey(key))
    log::Fatal(fmt::format("invalid key {:?}: a key is a dotted name without empty parts", key));
  LoadProjectSettings();
  config::Value value = TypeSetValue(args[1]);
  if (const config::KeyInfo* known = config::FindSetting(key)) {
    if (std::string want = config::WantedFor(*known, value); !want.empty())
      log::Fatalf("invalid value {:?} for {}: want {}", args[1], known->key, want);
  } else {
    log::Warnf("{} is not a known setting (the nearest is {}); saving it all the same", key,
               config::ClosestKey(key));
  }
  config::Settings().Set(key, std::move(value));
  if (Status s = project::SaveConfig(); !s) log::Fatal("set failed: " + s.error().message());
}

void ConfigShowAction(const Args&) {
  LoadProjectSettings();
  const config::Store& store = config::Settings();
  for (const std::string& k : SortedKeys(store)) {
    std::optional<config::Value> v = store.Get(k);
    fmt::print("{} {}\n", text::PadRight(k, 30), v ? config::ValueText(*v) : "");
  }
}

void ConfigKeysAction(const Args&) {
  if (ConfigKeysMarkdown) {
    fmt::print("{}", config::SettingsPage());
    return;
  }
  for (const config::KeyInfo& k : config::AllSettings()) {
    if (ConfigKeysValues)
      fmt::print("{} default: {}\n", text::PadRight(k.key, 30),
                 config::ValueText(config::DefaultValue(k)));
    else
      fmt::print("{}\n", k.key);
  }
}

}  // namespace vesk::cmd
