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
#include <string_view>

#include "base/error.h"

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
  // "memory", "sqlite" or "jetstream"; a data directory makes "memory" mean
  // "sqlite" (see BackendOf).
  std::string ServerBackend = "memory";
  std::string ServerDataDir;  // empty: posts and objects in memory only
  std::string ServerSync;     // "normal" (or empty) or "full"
  bool ServerKeepHistory = false;
  // Stored posts kept by a durable server: the newest this many (0: all).
  int64_t ServerRetainPosts = 0;
  std::string ServerNatsURL = "nats://127.0.0.1:4222";  // one or more, comma-separated
  std::string ServerNatsCreds;                          // a NATS credentials file
  std::string ServerNatsCAFile;                         // PEM CAs for tls:// servers (TLS on)
  std::string ServerNatsCert;                           // PEM client certificate, for mutual TLS
  std::string ServerNatsKey;                            // its private key
  std::string ServerStream = "vesk";
  int64_t ServerReplicas = 0;  // 0: 3 where the cluster can place them, else 1

  // Limits and time-outs (read when present; `vesk init` does not write them).
  int64_t ServerMaxPostBytes = 16 << 20;     // a POST /write body
  int64_t ServerMaxObjectBytes = 1LL << 30;  // a POST /obj body
  int64_t ServerMaxHeaderFields = 100;       // fields in one request head
  double ServerHeadTimeout = 30;             // seconds for a whole request head
  double ServerBodyTimeout = 60;             // seconds a body may make no progress
  double ServerIdleTimeout = 300;            // seconds a kept-alive connection may idle
  int64_t ServerConsoleBacklog = 4096;       // console rows held while stdout blocks
  double ClientConnectTimeout = 5;           // seconds to connect
  double ClientReadTimeout = 30;             // seconds of silence while a reply is due

  // Access and TLS (read when present; `vesk init` does not write them).
  std::string ServerToken;      // one write token
  std::string ServerTokens;     // a file of tokens, one per line with its scope
  std::string ServerTlsCert;    // PEM certificate chain: serve HTTPS
  std::string ServerTlsKey;     // PEM private key of that certificate
  std::string BlackboardToken;  // the token clients send (else VESK_BLACKBOARD_TOKEN)
  std::string ClientCAFile;     // PEM certificates that https servers are checked against
  // The MCP endpoint (/mcp and `vesk mcp`).
  int64_t McpMaxTextBytes = 64 << 10;    // larger payloads come back as a locator and size
  int64_t McpMaxRequestBytes = 1 << 20;  // one JSON-RPC message
  int64_t McpMaxSessions = 1000;         // open HTTP sessions
  double McpSessionIdleTimeout = 3600;   // seconds an HTTP session may stay unused
};

// The backend a server with settings `c` runs, given the data directory in
// force (the command line's or c.ServerDataDir): "memory", "sqlite" or
// "jetstream". "memory" (the default) with a data directory is "sqlite".
// Fails for an unknown backend, for "sqlite" without a data directory, and
// for "jetstream" with one (the stream keeps the posts).
Result<std::string> BackendOf(const Config& c, std::string_view data_dir);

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
