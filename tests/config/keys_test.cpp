// The key table: defaults, InitSettings, ConfigFromSettings and invalid values.
#include "config/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/env_lookup.h"
#include "support/golden.h"

namespace vesk::config {
namespace {

using V = Value;

// Fixture whose store reads the environment from env_ instead of the process. LookupIn captures
// env_ by reference, so values that a test puts in or erases after SetUp are seen by the next
// lookup.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.SetEnvLookup(LookupIn(env_));
    store_.AutomaticEnv();
  }
  // ASSERT_TRUE inside a helper ends only the helper, not the calling test.
  void Read(const std::string& yaml) { ASSERT_TRUE(store_.ReadConfigText(yaml)); }
  Store store_;
  std::map<std::string, std::string> env_;
};

// The expected list is in byte order and matches the thirteen keys that InitSettings registers.
TEST_F(KeysTest, TheTableListsTheThirteenKeysInOrder) {
  std::vector<std::string> names;
  for (const KeyInfo& k : Keys()) names.push_back(k.key);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "blackboard.addr", "blackboard.audio", "blackboard.autorun",
                       "controller.shutdown-on-halt", "controller.type", "no-splash",
                       "object-store.gc", "object-store.target-gib", "output.disable",
                       "output.file", "output.width", "server.metrics-interval", "server.size"}));
}

TEST_F(KeysTest, TheDefaultFileGivesEveryDefault) {
  // Reading the default settings file must reproduce every field of DefaultConfig.
  Read(testing::kDefaultSettingsFile);
  auto c = ConfigFromSettings(store_);
  auto d = DefaultConfig();
  EXPECT_EQ(c->BlackboardHTTPAddress, d->BlackboardHTTPAddress);
  EXPECT_EQ(c->NoSplash, d->NoSplash);
  EXPECT_EQ(c->OutputWidth, d->OutputWidth);
  EXPECT_EQ(c->BlackboardAudio, d->BlackboardAudio);
  EXPECT_EQ(c->BlackboardAutoRun, d->BlackboardAutoRun);
  EXPECT_EQ(c->NoOutput, d->NoOutput);
  EXPECT_EQ(c->OutputFile, d->OutputFile);
  EXPECT_EQ(c->Controller, d->Controller);
  EXPECT_EQ(c->ShutdownOnControllerHalt, d->ShutdownOnControllerHalt);
  EXPECT_EQ(c->ServerSize, 8192);
  // metrics-interval is stored as the integer 3600 but read into a double field as 3600.0.
  EXPECT_EQ(c->ServerMetricsInterval, 3600.0);
  EXPECT_EQ(store_.Get("server.metrics-interval"), V::Int(3600));
  EXPECT_EQ(c->ObjectStoreTargetGiB, 16);
  EXPECT_EQ(c->ObjectStoreGC, 15);
  EXPECT_TRUE(InvalidSettings(store_).empty());
}

// Only server.metrics-interval is present here, so every other field falls to its type's zero, for
// example ServerSize 0 instead of 8192.
TEST_F(KeysTest, MissingKeysGiveZeroValuesNotDefaults) {
  Read("server:\n    metrics-interval: 1\n");
  auto c = ConfigFromSettings(store_);
  EXPECT_EQ(c->ServerSize, 0);
  EXPECT_EQ(c->BlackboardHTTPAddress, "");
  EXPECT_EQ(c->Controller, "");
  EXPECT_FALSE(c->NoOutput);
  EXPECT_EQ(c->ObjectStoreTargetGiB, 0);
}

TEST_F(KeysTest, EnvironmentOverridesTheFile) {
  Read(testing::kDefaultSettingsFile);
  env_["OUTPUT.WIDTH"] = "100";
  // "010" reads as octal, so ObjectStoreGC becomes 8 and not 10; "80.0" still converts to the
  // integer 80.
  env_["OBJECT-STORE.GC"] = "010";
  env_["OBJECT-STORE.TARGET-GIB"] = "80.0";
  env_["BLACKBOARD.ADDR"] = "host1:7000";
  // "T" is accepted as a true boolean.
  env_["NO-SPLASH"] = "T";
  env_["SERVER.METRICS-INTERVAL"] = "0.5";
  auto c = ConfigFromSettings(store_);
  EXPECT_EQ(c->OutputWidth, 100);
  EXPECT_EQ(c->ObjectStoreGC, 8);
  EXPECT_EQ(c->ObjectStoreTargetGiB, 80);
  EXPECT_EQ(c->BlackboardHTTPAddress, "host1:7000");
  EXPECT_TRUE(c->NoSplash);
  EXPECT_EQ(c->ServerMetricsInterval, 0.5);

  // A variable that is set but empty still overrides the file, and converts to 0.
  env_["OUTPUT.WIDTH"] = "";
  EXPECT_EQ(ConfigFromSettings(store_)->OutputWidth, 0);
  env_.erase("SERVER.METRICS-INTERVAL");
  // A variable named after the whole server section hides the file's server keys, so server.size
  // from the file (8192) reads as 0 as well.
  env_["SERVER"] = "x";
  c = ConfigFromSettings(store_);
  EXPECT_EQ(c->ServerSize, 0);
  EXPECT_EQ(c->ServerMetricsInterval, 0.0);
}

// Bad values from both the environment and Set convert to the zero of their field. InvalidSettings
// then lists each one, ordered by key, with the kind it needs and the value's text: a list shows
// as "[1]" and a map as "map[host:h]".
TEST_F(KeysTest, ValuesThatDoNotConvertGiveZeroAndAreReported) {
  Read(testing::kDefaultSettingsFile);
  env_["OUTPUT.WIDTH"] = "abc";
  env_["OUTPUT.DISABLE"] = "yes";
  store_.Set("server.metrics-interval", V::String("soon"));
  store_.Set("server.size", V::OfList({V::Int(1)}));
  store_.Set("blackboard.addr", V::OfMap({{"host", V::String("h")}}));
  auto c = ConfigFromSettings(store_);
  EXPECT_EQ(c->OutputWidth, 0);
  EXPECT_FALSE(c->NoOutput);
  EXPECT_EQ(c->ServerMetricsInterval, 0.0);
  EXPECT_EQ(c->ServerSize, 0);
  EXPECT_EQ(c->BlackboardHTTPAddress, "");
  std::vector<std::string> bad;
  for (const InvalidSetting& s : InvalidSettings(store_))
    bad.push_back(s.key + " " + s.kind + " " + s.value);
  EXPECT_EQ(bad, (std::vector<std::string>{
                     "blackboard.addr a text map[host:h]", "output.disable a boolean yes",
                     "output.width an integer abc", "server.metrics-interval a number soon",
                     "server.size an integer [1]"}));
}

TEST_F(KeysTest, TypedValuesOfConfigSetConvert) {
  Read(testing::kDefaultSettingsFile);
  // The integer 1 converts to true for a boolean key, and the string "0.5" converts to a number
  // for a numeric key.
  store_.Set("output.disable", V::Int64(1));
  store_.Set("server.metrics-interval", V::String("0.5"));
  store_.Set("blackboard.audio", V::Bool(true));
  auto c = ConfigFromSettings(store_);
  EXPECT_TRUE(c->NoOutput);
  EXPECT_EQ(c->ServerMetricsInterval, 0.5);
  EXPECT_TRUE(c->BlackboardAudio);
}

TEST_F(KeysTest, CaseOfTheFilesKeysDoesNotMatter) {
  // Section and key names are matched without regard to case, and ConfigText writes them back in
  // lower case.
  Read("Server:\n    Size: 10\n");
  EXPECT_EQ(ConfigFromSettings(store_)->ServerSize, 10);
  EXPECT_EQ(store_.ConfigText(), "server:\n    size: 10\n");
}

TEST_F(KeysTest, BackendKeysAreReadOnlyWhenPresent) {
  Read("server:\n    size: 5\n");
  auto absent = ConfigFromSettings(store_);
  EXPECT_EQ(absent->ServerBackend, "memory");
  EXPECT_EQ(absent->ServerNatsURL, "nats://127.0.0.1:4222");
  EXPECT_EQ(absent->ServerStream, "vesk");
  EXPECT_EQ(absent->ServerReplicas, 0);
  Read(
      "server:\n    backend: jetstream\n    nats-url: nats://a:1,nats://b:2\n"
      "    stream: board\n    replicas: 5\n");
  auto present = ConfigFromSettings(store_);
  EXPECT_EQ(present->ServerBackend, "jetstream");
  EXPECT_EQ(present->ServerNatsURL, "nats://a:1,nats://b:2");
  EXPECT_EQ(present->ServerStream, "board");
  EXPECT_EQ(present->ServerReplicas, 5);
  // A replicas value that is not an integer is the only invalid setting, so exactly one entry must
  // be reported.
  store_.Set("server.replicas", V::String("three"));
  ASSERT_EQ(InvalidSettings(store_).size(), 1u);
  EXPECT_EQ(InvalidSettings(store_)[0].key, "server.replicas");
}

// BackendOf maps a backend name and a data directory to the backend used. A data directory turns
// memory into sqlite, and an empty name acts as memory. sqlite without a directory, jetstream with
// one, and an unknown name are each refused with the message given.
TEST(BackendOfTest, ADataDirectoryChoosesSQLiteAndConflictsAreRefused) {
  struct Case {
    std::string backend;
    std::string dir;
    std::string want;  // the backend, or the error's text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"memory", "", "memory", true},
      {"", "", "memory", true},
      {"memory", "data", "sqlite", true},
      {"sqlite", "data", "sqlite", true},
      {"jetstream", "", "jetstream", true},
      {"sqlite", "", "server.backend sqlite needs a data directory (server.data-dir or --data-dir)",
       false},
      {"jetstream", "data",
       "server.backend jetstream keeps posts in the stream: no data directory (data)", false},
      {"redis", "", "unknown server.backend \"redis\": use memory, sqlite or jetstream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + " in '" + c.dir + "'");
    Config cfg;
    cfg.ServerBackend = c.backend;
    Result<std::string> got = BackendOf(cfg, c.dir);
    // Checked with ASSERT first, so that *got or error() is only read on the side that holds a
    // value.
    ASSERT_EQ(bool(got), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

// A fresh store with InitSettings alone holds exactly the thirteen table keys; metrics-interval
// prints as "3600", with no decimal part.
TEST_F(KeysTest, InitSettingsRegistersEveryDefault) {
  Store s;
  InitSettings(s);
  std::vector<std::string> keys = s.AllKeys();
  EXPECT_EQ(keys.size(), 13u);
  EXPECT_EQ(s.Get("output.file"), V::String(""));
  EXPECT_EQ(ValueText(*s.Get("server.metrics-interval")), "3600");
  EXPECT_EQ(s.Get("output.disable"), V::Bool(true));
}

TEST_F(KeysTest, OptionalKeysAreReadWhenPresentAndNeverWrittenByDefault) {
  Store s;
  InitSettings(s);
  // The optional keys stay out of the text that InitSettings produces, and their fields read as
  // empty or false.
  EXPECT_EQ(s.ConfigText(), testing::kDefaultSettingsFile);  // what `vesk init` writes
  auto d = ConfigFromSettings(s);
  EXPECT_EQ(d->ServerDataDir, "");
  EXPECT_EQ(d->ServerSync, "");
  EXPECT_FALSE(d->ServerKeepHistory);

  // The added indented lines join the file's last section, the server section, as ServerDataDir
  // then shows; SERVER.SYNC comes from the environment alone.
  Read(std::string(testing::kDefaultSettingsFile) + "    data-dir: data\n    keep-history: true\n");
  env_["SERVER.SYNC"] = "full";
  auto c = ConfigFromSettings(store_);
  EXPECT_EQ(c->ServerDataDir, "data");
  EXPECT_EQ(c->ServerSync, "full");
  EXPECT_TRUE(c->ServerKeepHistory);
  EXPECT_EQ(c->ServerSize, 8192);

  // A non-boolean keep-history is reported under its full dotted key with the kind "a boolean".
  Read("server:\n    keep-history: maybe\n");
  std::vector<InvalidSetting> bad = InvalidSettings(store_);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].key, "server.keep-history");
  EXPECT_EQ(bad[0].kind, "a boolean");
}

}  // namespace
}  // namespace vesk::config
