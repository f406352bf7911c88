// The settings record and the process-wide reference to the current one.
//
// Globals() is set to the defaults at start-up and may be replaced by the
// settings bootstrap before a command's action starts; afterwards it is only
// read. Readers go through Globals() each time they need a value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk::config {

struct Config {
  std::string BlackboardHTTPAddress = "localhost:8080";
  bool NoSplash = false;
  int64_t OutputWidth = 0;
  bool BlackboardAudio = false;
  bool BlackboardAutoRun = false;
  bool NoOutput = true;
  std::string OutputFile;
  std::string Controller = "naive";
  bool ShutdownOnControllerHalt = false;
  int64_t ServerSize = 8192;
  double ServerMetricsInterval = 3600.0;
  int64_t ObjectStoreTargetGiB = 16;
  int64_t ObjectStoreGC = 15;
  // Read only when present (see OptionalKeys): the file `vesk init` writes
  // leaves them out.
  std::string ServerBackend = "memory";                 // "memory" or "jetstream"
  std::string ServerNatsURL = "nats://127.0.0.1:4222";  // one or more, comma-separated
  std::string ServerStream = "vesk";
  int64_t ServerReplicas = 0;  // 0: 3 where the cluster can place them, else 1
};

// A new record holding exactly the defaults.
std::shared_ptr<Config> DefaultConfig();

// The current settings. Never null.
const Config& Globals();
std::shared_ptr<Config> GlobalsPtr();
void SetGlobals(std::shared_ptr<Config> config);

// Where a long-running part (the server) reads its settings: called anew each
// time a value is needed, so that a setting may change while it runs. Never
// returns null. The command line passes GlobalsPtr; tests pass a fixed record.
using ConfigSource = std::function<std::shared_ptr<const Config>()>;

// A source that always gives `config` (the defaults when null).
ConfigSource FixedConfig(std::shared_ptr<const Config> config = nullptr);

}  // namespace vesk::config
