// The one settings table: it covers every field of the record and every key
// the code looks up, it checks values by kind, and the settings page is made
// from it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/keys.h"
#include "config/store.h"
#include "support/environment.h"

namespace vesk::config {
namespace {

// Root of the source tree, from the build definition; the tests below read headers, sources and
// docs under it.
const std::string kSource = VESK_SOURCE_DIR;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// std::is_sorted on strings checks byte order, and a set of the same size shows that no key is
// repeated. Each key needs a description, and choices are listed exactly for choice keys.
// WantedFor returns "" when it accepts a value, so each default must pass its own kind's check.
TEST(SettingsTableTest, IsInByteOrderAndHoldsTheThirteenKeysOfTheInitFile) {
  std::vector<std::string> keys;
  for (const KeyInfo& k : AllSettings()) keys.push_back(k.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  EXPECT_EQ(Keys().size(), 13u);
  EXPECT_EQ(Keys().size() + OptionalKeys().size(), AllSettings().size());
  for (const KeyInfo& k : AllSettings()) {
    EXPECT_NE(std::string(k.description), "") << k.key;
    EXPECT_EQ(k.kind == Kind::kChoice, !k.choices.empty()) << k.key;
    // Every default suits its own kind.
    EXPECT_EQ(WantedFor(k, DefaultValue(k)), "") << k.key;
  }
}

// Every field of the settings record has its row, and every key that the code
// looks up by name in a store is a key of the table.
TEST(SettingsTableTest, CoversEverySettingTheCodeReads) {
  // Takes the text from "struct Config {" up to the first line that starts with "};", and collects
  // the field names declared there.
  const std::string header = Slurp(kSource + "/src/config/config.h");
  size_t start = header.find("struct Config {");
  ASSERT_NE(start, std::string::npos);
  const std::string body = header.substr(start, header.find("\n};", start) - start);
  std::set<std::string> fields;
  // Matches indented declarations of the four field types; "  int64_t ServerSize = 0;" yields
  // ServerSize.
  static const std::regex field(R"(^\s+(?:std::string|bool|int64_t|double)\s+(\w+)\s*[=;])",
                                std::regex::multiline);
  for (std::sregex_iterator it(body.begin(), body.end(), field), end; it != end; ++it)
    fields.insert((*it)[1]);
  // At least thirteen matches show that the regex found the fields, so an empty set cannot pass by
  // matching an empty table.
  ASSERT_GE(fields.size(), 13u);
  std::set<std::string> in_table;
  for (const KeyInfo& k : AllSettings()) in_table.insert(k.field_name);
  EXPECT_EQ(fields, in_table);

  // Only calls whose first argument is a lower-case string literal are checked:
  // GetInt("server.size") yields server.size, while a key built at run time is not seen.
  static const std::regex lookup(
      R"re(\b(?:Get|GetString|GetInt|GetFloat|GetBool|SetDefault|FindSetting)\(\s*"([a-z][a-z0-9.-]*)")re");
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSource + "/src")) {
    const std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    ++files;
    const std::string text = Slurp(e.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it)
      EXPECT_NE(FindSetting((*it)[1].str()), nullptr)
          << e.path() << " looks up " << (*it)[1] << ", which the settings table lacks";
  }
  // More than 50 scanned files show that the source directory was found, so the loop did not pass
  // with nothing to check.
  EXPECT_GT(files, 50);
}

// Each case pairs a value with the text WantedFor must give. "0x10" is a valid integer but "1.5"
// is not, and 1 counts as a boolean but 2 does not. Negative or infinite durations are refused,
// choices are case-sensitive, and an integer is accepted as text.
TEST(SettingsTableTest, ValuesAreCheckedByKind) {
  struct Case {
    const char* key;
    Value value;
    const char* want;  // "" = accepted
  } cases[] = {
      {"server.size", Value::Int64(5), ""},
      {"server.size", Value::String("0x10"), ""},
      {"server.size", Value::String("abc"), "an integer"},
      {"server.size", Value::Bool(true), "an integer"},
      {"server.size", Value::String("1.5"), "an integer"},
      {"output.disable", Value::Bool(false), ""},
      {"output.disable", Value::Int64(1), ""},
      {"output.disable", Value::Int64(2), "a boolean (true or false)"},
      {"output.disable", Value::String("maybe"), "a boolean (true or false)"},
      {"client.read-timeout", Value::String("2.5"), ""},
      {"client.read-timeout", Value::Int64(0), ""},
      {"client.read-timeout", Value::Int64(-1), "a duration in seconds (a number, 0 or more)"},
      {"client.read-timeout", Value::String("inf"), "a duration in seconds (a number, 0 or more)"},
      {"server.sync", Value::String(""), ""},  // the default: normal
      {"server.sync", Value::String("full"), ""},
      {"server.sync", Value::String("FULL"), "one of normal, full"},
      {"server.backend", Value::String("sqlite"), ""},
      {"server.backend", Value::Int64(1), "one of memory, sqlite, jetstream"},
      {"blackboard.addr", Value::Int64(8080), ""},
      {"blackboard.addr", Value::OfMap({}), "a text"},
  };
  for (const Case& c : cases) {
    const KeyInfo* k = FindSetting(c.key);
    ASSERT_NE(k, nullptr) << c.key;
    EXPECT_EQ(WantedFor(*k, c.value), c.want) << c.key << " " << ValueText(c.value);
  }
}

TEST(SettingsTableTest, TheNearestKeyIsNamed) {
  // ClosestKey names the nearest table key even for input with nothing in common, such as
  // nosuch.key, or in another case, such as SERVER.DATADIR.
  const std::pair<const char*, const char*> cases[] = {
      {"nosuch.key", "no-splash"},
      {"server.sizes", "server.size"},
      {"SERVER.DATADIR", "server.data-dir"},
      {"blackbord.addr", "blackboard.addr"},
  };
  for (const auto& [typed, nearest] : cases) EXPECT_EQ(ClosestKey(typed), nearest) << typed;
  // FindSetting ignores case but needs a full key, so a section name alone finds nothing.
  EXPECT_NE(FindSetting("Server.Size"), nullptr);
  EXPECT_EQ(FindSetting("server"), nullptr);
}

// docs/settings.md is the page the table makes; regenerate it with
// `vesk config keys --markdown > docs/settings.md`.
TEST(SettingsTableTest, TheSettingsPageIsCurrent) {
  const std::string page = SettingsPage();
  // The committed page must equal the generated page byte for byte.
  EXPECT_EQ(Slurp(kSource + "/docs/settings.md"), page)
      << "docs/settings.md is stale: run vesk config keys --markdown > docs/settings.md";
  for (const KeyInfo& k : AllSettings()) {
    // Each key must appear as a table cell of the form "| `key` |", and its environment alias, as
    // EnvAliasOf gives it, must appear in backticks.
    EXPECT_NE(page.find(fmt::format("| `{}` |", k.key)), std::string::npos) << k.key;
    const std::string alias = EnvAliasOf(k.key);
    EXPECT_NE(page.find(fmt::format("`{}`", alias)), std::string::npos) << k.key;
  }
}

}  // namespace
}  // namespace vesk::config
