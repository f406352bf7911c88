// The layered settings store: precedence, environment overrides, sections,
// keys, and reading and writing the file.
#include "config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "config/env_lookup.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace vesk::config {
namespace {

using V = Value;

// Exercises a Store that resolves each lower-cased dotted key through four layers: values from
// Set, then environment variables once AutomaticEnv is on, then the parsed config text, then
// defaults. The store also lists the file layer's keys and reads and writes that layer. The
// fixture routes every environment lookup through the env_ map via SetEnvLookup, so a test changes
// variables just by editing env_, and the next Get sees the edit. StoreFileTest adds a temporary
// folder for the tests that write, read, link or replace a real file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.SetEnvLookup(LookupIn(env_)); }
  // An ASSERT inside a void helper only returns from the helper, and the status message is printed
  // so that a bad YAML fixture shows its parse error.
  void ReadText(const std::string& yaml) {
    Status s = store_.ReadConfigText(yaml);
    ASSERT_TRUE(s) << s.error().message();
  }
  // Sorting makes the comparisons independent of the order in which AllKeys returns the keys.
  std::vector<std::string> Keys() {
    std::vector<std::string> k = store_.AllKeys();
    std::sort(k.begin(), k.end());
    return k;
  }
  Store store_;
  std::map<std::string, std::string> env_;
};

// Each key from a to d is present in one fewer layer, so each Get shows which layer wins. a.k is
// in all four and returns the Int64 from Set, b.k returns the env text, c.k the file value, and
// d.k only the default. e.k is in no layer and is nullopt.
TEST_F(StoreTest, LayersInOrderSetEnvironmentFileDefaults) {
  store_.SetDefault("a.k", V::String("default"));
  store_.SetDefault("b.k", V::String("default"));
  store_.SetDefault("c.k", V::String("default"));
  store_.SetDefault("d.k", V::String("default"));
  ReadText("a:\n    k: file\nb:\n    k: file\nc:\n    k: file\n");
  store_.AutomaticEnv();
  // The variables are set after AutomaticEnv, so the lookup happens at Get time rather than when
  // the mode is switched on. They are named by the dotted key in upper case.
  env_["A.K"] = "env";
  env_["B.K"] = "env";
  store_.Set("a.k", V::Int64(1));
  EXPECT_EQ(store_.Get("a.k"), V::Int64(1));
  // An environment value stays a string here, and only typed getters such as GetInt convert it.
  EXPECT_EQ(store_.Get("b.k"), V::String("env"));
  EXPECT_EQ(store_.Get("c.k"), V::String("file"));
  EXPECT_EQ(store_.Get("d.k"), V::String("default"));
  EXPECT_EQ(store_.Get("e.k"), std::nullopt);
}

// Keys are folded to lower case both when stored, from the file or from Set, and when looked up,
// so AllKeys lists them in lower case.
TEST_F(StoreTest, KeysIgnoreCase) {
  ReadText("Server:\n    Size: 10\n");
  store_.Set("OUTPUT.Width", V::Int64(3));
  // The file's plain 10 reads back as Int while the Set value keeps Int64, so the variant depends
  // on which layer supplied it.
  EXPECT_EQ(store_.Get("SERVER.size"), V::Int(10));
  EXPECT_EQ(store_.Get("output.width"), V::Int64(3));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"output.width", "server.size"}));
}

TEST_F(StoreTest, EnvironmentNeedsEnvironmentModeAndANonEmptyValue) {
  ReadText("output:\n    width: 7\n");
  env_["OUTPUT.WIDTH"] = "100";
  EXPECT_EQ(store_.GetInt("output.width"), 7);  // mode still off
  store_.AutomaticEnv();
  EXPECT_EQ(store_.Get("output.width"), V::String("100"));
  EXPECT_EQ(store_.GetInt("output.width"), 100);
  // An empty variable counts as unset, so the next Get falls through to the file's Int 7.
  env_["OUTPUT.WIDTH"] = "";
  EXPECT_EQ(store_.Get("output.width"), V::Int(7));
}

// Each case replaces the whole environment and reads server.data-dir. The alias, VESK_ plus the
// upper-cased key with dots and dashes turned to underscores, is read when the dotted variable is
// unset or empty. The dotted variable wins when both are set.
TEST_F(StoreTest, ExportableAliasesCountAndTheDottedNameWins) {
  ReadText("server:\n    data-dir: file\n");
  store_.AutomaticEnv();
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<Value> want;
  } cases[] = {
      {{}, V::String("file")},
      {{{"VESK_SERVER_DATA_DIR", "alias"}}, V::String("alias")},
      {{{"VESK_SERVER_DATA_DIR", "alias"}, {"SERVER.DATA-DIR", "dotted"}}, V::String("dotted")},
      {{{"VESK_SERVER_DATA_DIR", "alias"}, {"SERVER.DATA-DIR", ""}}, V::String("alias")},
      {{{"VESK_SERVER_DATA_DIR", ""}}, V::String("file")},
      {{{"VESK_SERVER_DATA_DIR", "alias"}, {"SERVER", "x"}}, V::String("alias")},  // its own
      {{{"SERVER", "x"}}, std::nullopt},
      {{{"VESK_SERVER", "x"}}, V::String("file")},  // aliases name keys, not sections
      {{{"VESK_SERVER_DATA-DIR", "x"}}, V::String("file")},
  };
  // A section variable alone, SERVER=x, makes the key absent, yet when the key's own alias is also
  // set the alias still gives the value.
  for (const Case& c : cases) {
    env_ = c.env;
    EXPECT_EQ(store_.Get("server.data-dir"), c.want) << ::testing::PrintToString(c.env);
  }
  // A key holding a NUL byte gets an empty alias, so no variable is looked up for it.
  EXPECT_EQ(EnvAliasOf("object-store.target-gib"), "VESK_OBJECT_STORE_TARGET_GIB");
  EXPECT_EQ(EnvAliasOf("no-splash"), "VESK_NO_SPLASH");
  EXPECT_EQ(EnvAliasOf(std::string("a\0b", 3)), "");
}

// A non-empty variable named after a section replaces the whole section. Keys below it read as
// absent and GetInt falls back to 0, while keys outside the section, such as no-splash, are
// untouched.
TEST_F(StoreTest, ASectionVariableHidesTheSectionsKeys) {
  ReadText("server:\n    size: 8192\n    metrics-interval: 3600\nno-splash: true\n");
  store_.AutomaticEnv();
  env_["SERVER"] = "x";
  EXPECT_EQ(store_.Get("server.size"), std::nullopt);
  EXPECT_EQ(store_.GetInt("server.size"), 0);
  EXPECT_EQ(store_.Get("server"), V::String("x"));
  EXPECT_EQ(store_.Get("no-splash"), V::Bool(true));
  env_["SERVER.SIZE"] = "5";  // the key's own variable still counts
  EXPECT_EQ(store_.Get("server.size"), V::String("5"));
  env_["SERVER"] = "";  // an empty section variable does not hide
  // SERVER.SIZE is erased so that the file's 8192 must show once the empty section variable no
  // longer hides it.
  env_.erase("SERVER.SIZE");
  EXPECT_EQ(store_.Get("server.size"), V::Int(8192));
}

// Environment values override keys that already exist but never create keys. OUTPUT.FILE matches
// no key in any layer, so AllKeys and the saved text leave it out. OUTPUT.WIDTH is saved as the
// quoted string "120", not as the file's int.
TEST_F(StoreTest, EnvironmentAddsNoKeysButSavesCarryItsValues) {
  ReadText("output:\n    width: 0\n");
  store_.AutomaticEnv();
  env_["OUTPUT.WIDTH"] = "120";
  env_["OUTPUT.FILE"] = "/tmp/x";
  EXPECT_EQ(Keys(), (std::vector<std::string>{"output.width"}));
  EXPECT_EQ(store_.ConfigText(), "output:\n    width: \"120\"\n");
}

// The section variable hides server.size from Get, yet ConfigText still writes the file layer's
// server.size next to the new foo.
TEST_F(StoreTest, ASectionVariableCannotMakeASaveDropTheFilesSettings) {
  ReadText("server:\n    size: 8192\n");
  store_.AutomaticEnv();
  env_["SERVER"] = "x";
  store_.Set("foo", V::Int64(1));
  EXPECT_EQ(store_.ConfigText(), "foo: 1\nserver:\n    size: 8192\n");
}

// A variable's name can hold neither '=' nor a NUL byte: such a key, or a key
// below such a section, never reads the variable named by its first part.
TEST(StoreEnvTest, KeysNoVariableCanBeNamedAfterNeverReadTheEnvironment) {
  // ScopedEnv sets real process variables for the scope of the test. Each holds a marker that must
  // reach neither a Get nor the saved text.
  testing::ScopedEnv a("A", "secret");
  testing::ScopedEnv sa("S.A", "secret");
  const std::string cases[] = {
      std::string("a\0b", 3),    // would read A
      std::string("s.a\0b", 5),  // would read S.A
      std::string("a\0b.c", 5),  // its section would read A and hide it
      "a=b",
  };
  for (const std::string& key : cases) {
    Store store;  // the process's own environment
    store.SetDefault(key, V::Int64(1));
    store.AutomaticEnv();
    // The default 1 must come back, so neither the variable named after the key nor one named
    // after its section was used.
    EXPECT_EQ(store.Get(key), V::Int64(1)) << key;
    // The saved text is checked as well, because a save carries environment values for existing
    // keys.
    EXPECT_EQ(store.ConfigText().find("secret"), std::string::npos) << store.ConfigText();
  }
}

// Get on a section merges the layers key by key. size comes from the file (Int 10 over the default
// Int64 8192), metrics-interval from the defaults, extra from the environment over the file, and
// gc from Set.
TEST_F(StoreTest, ASectionReadsAsTheWholeSectionMergedOverLayers) {
  store_.SetDefault("server.size", V::Int64(8192));
  store_.SetDefault("server.metrics-interval", V::Float(3600));
  ReadText("server:\n    size: 10\n    extra: e\n");
  store_.Set("server.gc", V::Bool(true));
  store_.AutomaticEnv();
  env_["SERVER.EXTRA"] = "env";
  Value::Map want{{"size", V::Int(10)},
                  {"metrics-interval", V::Float(3600)},
                  {"extra", V::String("env")},
                  {"gc", V::Bool(true)}};
  EXPECT_EQ(store_.Get("server"), V::OfMap(want));
}

// Setting a scalar at a section name makes that name a plain key. The file's keys below it vanish
// from Get, AllKeys and the saved text.
TEST_F(StoreTest, SettingASectionToAValueReplacesIt) {
  ReadText("server:\n    size: 8192\n    metrics-interval: 3600\nno-splash: false\n");
  store_.Set("server", V::Int64(5));
  EXPECT_EQ(store_.Get("server"), V::Int64(5));
  EXPECT_EQ(store_.Get("server.size"), std::nullopt);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"no-splash", "server"}));
  EXPECT_EQ(store_.ConfigText(), "no-splash: false\nserver: 5\n");
}

// The reverse case: a key set below a scalar turns the scalar into a section and drops the old 5.
// The mixed-case key is stored in lower case.
TEST_F(StoreTest, SettingAKeyBelowAValueMakesASection) {
  ReadText("server: 5\n");
  store_.Set("Server.Size", V::Int64(10));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"server.size"}));
  EXPECT_EQ(store_.ConfigText(), "server:\n    size: 10\n");
}

// Keys with no default are still listed and written back. A list under foo.bar counts as one key,
// not one key per item, and is written as a block sequence.
TEST_F(StoreTest, UnknownKeysAreListedKeptAndWritten) {
  ReadText("server:\n    size: 1\nfoo:\n    bar: [1, 2]\n");
  store_.Set("new.key", V::String("v"));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"foo.bar", "new.key", "server.size"}));
  EXPECT_EQ(store_.ConfigText(),
            "foo:\n    bar:\n        - 1\n        - 2\nnew:\n    key: v\nserver:\n    size: 1\n");
}

// A failed read, here with a list at the top level, keeps the previous file layer. A successful
// read replaces the layer wholesale instead of merging, and empty text clears it.
TEST_F(StoreTest, ReadingReplacesTheFileLayerOnlyOnSuccess) {
  ReadText("a: 1\n");
  EXPECT_FALSE(store_.ReadConfigText("- not a mapping\n"));
  EXPECT_EQ(store_.Get("a"), V::Int(1));
  ReadText("b: 2\n");
  EXPECT_EQ(store_.Get("a"), std::nullopt);
  ReadText("");
  EXPECT_TRUE(store_.AllKeys().empty());
}

class StoreFileTest : public StoreTest {
 protected:
  testing::TempDir tmp_;
  // dir_ is initialised from tmp_, which works because tmp_ is declared first and so is
  // constructed first.
  const std::string dir_ = tmp_.path();
};

// umask 022 is set so that the expected 0644 does not depend on the umask the tests run under. The
// text "8080" is written quoted so it reads back as a string.
TEST_F(StoreFileTest, WriteCreatesTheFileWithMode0644AndReadsBack) {
  mode_t old = ::umask(022);
  std::string path = dir_ + "/config.yaml";
  store_.SetConfigFile(path);
  store_.Set("server.size", V::Int64(100));
  store_.Set("odd", V::String("8080"));
  ASSERT_TRUE(store_.WriteConfig());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::ReadFile(path), "odd: \"8080\"\nserver:\n    size: 100\n");

  // A fresh Store reads the file back. The Int64 100 returns as Int, the type a plain number gets
  // when read.
  Store other;
  other.SetConfigFile(path);
  ASSERT_TRUE(other.ReadInConfig());
  EXPECT_EQ(other.Get("server.size"), V::Int(100));
  EXPECT_EQ(other.Get("odd"), V::String("8080"));
}

// The old 5000-byte file is longer than the new text, so any bytes left over would show after a:
// 1.
TEST_F(StoreFileTest, WriteCutsAnExistingFile) {
  std::string path = dir_ + "/config.yaml";
  std::ofstream(path) << std::string(5000, '#') << "\n";
  store_.SetConfigFile(path);
  store_.Set("a", V::Int64(1));
  ASSERT_TRUE(store_.WriteConfig());
  EXPECT_EQ(testing::ReadFile(path), "a: 1\n");
}

// A write through a symlink must change the target, leave the link a link, and keep the target's
// 0600 mode rather than the mode a new file gets.
TEST_F(StoreFileTest, WriteKeepsThePermissionBitsAndTheLink) {
  std::string path = dir_ + "/config.yaml";
  std::ofstream(path) << "a: 0\n";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::string link = dir_ + "/link.yaml";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  store_.SetConfigFile(link);
  store_.Set("a", V::Int64(1));
  ASSERT_TRUE(store_.WriteConfig());
  struct stat st {};
  // lstat inspects the link itself, while stat follows it to the file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(path), "a: 1\n");
}

// A reader thread rereads the file while the same 20000-byte text is written 200 times. Any read
// that differs from the full text, such as an empty or cut-off file, is counted as bad.
TEST_F(StoreFileTest, ReadersNeverSeeAnEmptyOrPartialFile) {
  std::string path = dir_ + "/config.yaml";
  store_.SetConfigFile(path);
  store_.Set("text", V::String(std::string(20000, 'x')));
  ASSERT_TRUE(store_.WriteConfig());
  const std::string whole = testing::ReadFile(path);
  // done is atomic because the main thread sets it while the reader polls it. bad_reads is plain
  // because it is only read after join.
  std::atomic<bool> done{false};
  int bad_reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      if (testing::ReadFile(path) != whole) ++bad_reads;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store_.WriteConfig());
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  // Nothing but the file is left in its folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

// Each failure message names the operation that failed, open or read, then the path, then the
// system error text. An empty path fails before any file call. A directory opens for reading but
// fails at read, while writing to it fails at open.
TEST_F(StoreFileTest, FailuresNameTheOperationAndThePath) {
  struct Case {
    std::string path;
    bool write;
    std::string error;
  } cases[] = {
      {"", false, "no settings file named"},
      {"", true, "no settings file named"},
      {dir_ + "/missing.yaml", false, "open " + dir_ + "/missing.yaml: no such file or directory"},
      {dir_, false, "read " + dir_ + ": is a directory"},
      {dir_ + "/no/such/dir/c.yaml", true,
       "open " + dir_ + "/no/such/dir/c.yaml: no such file or directory"},
      {dir_, true, "open " + dir_ + ": is a directory"},
  };
  for (const Case& c : cases) {
    store_.SetConfigFile(c.path);
    Status s = c.write ? store_.WriteConfig() : store_.ReadInConfig();
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().message(), c.error);
  }
  // A YAML syntax error gets the prefix while parsing, the path, then yaml. rfind at position 0
  // only checks that the message starts this way.
  std::string bad = dir_ + "/bad.yaml";
  std::ofstream(bad) << "a: [1\n";
  store_.SetConfigFile(bad);
  Status s = store_.ReadInConfig();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("while parsing " + bad + ": yaml: ", 0), 0u)
      << s.error().message();
}

// A named pipe with no writer would block a plain open for reading indefinitely, so the read has
// to fail instead of hanging the test.
TEST_F(StoreFileTest, AFifoInTheFilesPlaceDoesNotHangTheRead) {
  std::string path = dir_ + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  store_.SetConfigFile(path);
  EXPECT_FALSE(store_.ReadInConfig());
}

}  // namespace
}  // namespace vesk::config
