#include "config/keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/edit_distance.h"
#include "base/text.h"
#include "config/key_case.h"
#include "config/number_text.h"

namespace vesk::config {
namespace {

// One row of the table; the field's name is taken from the field itself.
#define VESK_SETTING(key, field, kind, init, description, ...)            \
  KeyInfo {                                                               \
    key, &Config::field, #field, kind, init, description, { __VA_ARGS__ } \
  }

constexpr bool kInit = true;   // written by `vesk init`
constexpr bool kRead = false;  // read when present

}  // namespace

const std::vector<KeyInfo>& AllSettings() {
  static const std::vector<KeyInfo> table = {
      VESK_SETTING("blackboard.addr", BlackboardHTTPAddress, Kind::kText, kInit,
                   "the blackboard's address, host:port; several, comma-separated, for "
                   "fail-over (the server listens on the first)"),
      VESK_SETTING("blackboard.audio", BlackboardAudio, Kind::kBool, kInit,
                   "kept in the settings file; nothing acts on it"),
      VESK_SETTING("blackboard.autorun", BlackboardAutoRun, Kind::kBool, kInit,
                   "kept in the settings file; nothing acts on it"),
      VESK_SETTING("blackboard.token", BlackboardToken, Kind::kText, kRead,
                   "the access token clients send (Authorization: Bearer); also "
                   "VESK_BLACKBOARD_TOKEN"),
      VESK_SETTING("client.ca-file", ClientCAFile, Kind::kText, kRead,
                   "PEM certificates that https:// blackboards are checked against; empty: "
                   "the system's"),
      VESK_SETTING("client.connect-timeout", ClientConnectTimeout, Kind::kDuration, kRead,
                   "seconds a client waits for a connection to the blackboard; 0: no limit"),
      VESK_SETTING("client.read-timeout", ClientReadTimeout, Kind::kDuration, kRead,
                   "seconds of silence a client accepts while a reply is due; 0: no limit"),
      VESK_SETTING("controller.shutdown-on-halt", ShutdownOnControllerHalt, Kind::kBool, kInit,
                   "kept in the settings file; nothing acts on it"),
      VESK_SETTING("controller.type", Controller, Kind::kText, kInit,
                   "kept in the settings file; nothing acts on it"),
      VESK_SETTING("mcp.max-request-bytes", McpMaxRequestBytes, Kind::kInt, kRead,
                   "largest JSON-RPC message the MCP endpoint takes, in bytes"),
      VESK_SETTING("mcp.max-sessions", McpMaxSessions, Kind::kInt, kRead,
                   "MCP sessions held open at once over HTTP"),
      VESK_SETTING("mcp.max-text-bytes", McpMaxTextBytes, Kind::kInt, kRead,
                   "payloads larger than this come back from MCP tools as a locator and a "
                   "size, in bytes"),
      VESK_SETTING("mcp.session-idle-timeout", McpSessionIdleTimeout, Kind::kDuration, kRead,
                   "seconds an MCP session may stay unused before it ends"),
      VESK_SETTING("no-splash", NoSplash, Kind::kBool, kInit,
                   "kept in the settings file; nothing acts on it"),
      VESK_SETTING("object-store.gc", ObjectStoreGC, Kind::kInt, kInit,
                   "percent of the object store's target size collected once it is passed"),
      VESK_SETTING("object-store.target-gib", ObjectStoreTargetGiB, Kind::kInt, kInit,
                   "size in GiB past which the object store collects its oldest objects"),
      VESK_SETTING("output.disable", NoOutput, Kind::kBool, kInit,
                   "kept in the settings file; nothing acts on it (the console table is "
                   "always printed)"),
      VESK_SETTING("output.file", OutputFile, Kind::kText, kInit,
                   "kept in the settings file; nothing acts on it"),
      VESK_SETTING("output.width", OutputWidth, Kind::kInt, kInit,
                   "width of the server's console table in characters; 0: the terminal's"),
      VESK_SETTING("server.backend", ServerBackend, Kind::kChoice, kRead,
                   "where the server keeps its posts (memory with a data directory means "
                   "sqlite)",
                   "memory", "sqlite", "jetstream"),
      VESK_SETTING("server.body-timeout", ServerBodyTimeout, Kind::kDuration, kRead,
                   "seconds a request body may make no progress before the server closes "
                   "the connection"),
      VESK_SETTING("server.console-backlog", ServerConsoleBacklog, Kind::kInt, kRead,
                   "console rows the server holds while its standard output blocks"),
      VESK_SETTING("server.data-dir", ServerDataDir, Kind::kText, kRead,
                   "folder of the durable blackboard (relative: to the project folder); "
                   "empty: posts and objects in memory only"),
      VESK_SETTING("server.head-timeout", ServerHeadTimeout, Kind::kDuration, kRead,
                   "seconds a client may take to send a whole request head"),
      VESK_SETTING("server.idle-timeout", ServerIdleTimeout, Kind::kDuration, kRead,
                   "seconds a kept-alive connection may stay idle"),
      VESK_SETTING("server.keep-history", ServerKeepHistory, Kind::kBool, kRead,
                   "a durable server keeps and serves posts older than its ring"),
      VESK_SETTING("server.max-header-fields", ServerMaxHeaderFields, Kind::kInt, kRead,
                   "header fields allowed in one request"),
      VESK_SETTING("server.max-object-bytes", ServerMaxObjectBytes, Kind::kInt, kRead,
                   "largest body of a POST /obj, in bytes"),
      VESK_SETTING("server.max-post-bytes", ServerMaxPostBytes, Kind::kInt, kRead,
                   "largest body of a POST /write, in bytes"),
      VESK_SETTING("server.metrics-interval", ServerMetricsInterval, Kind::kDuration, kInit,
                   "seconds between two records of the server's metrics"),
      VESK_SETTING("server.nats-ca-file", ServerNatsCAFile, Kind::kText, kRead,
                   "PEM CAs the NATS servers are checked against (TLS on)"),
      VESK_SETTING("server.nats-cert", ServerNatsCert, Kind::kText, kRead,
                   "PEM client certificate for NATS servers that ask for one"),
      VESK_SETTING("server.nats-creds", ServerNatsCreds, Kind::kText, kRead,
                   "a NATS credentials file (user JWT and seed)"),
      VESK_SETTING("server.nats-key", ServerNatsKey, Kind::kText, kRead,
                   "the private key of server.nats-cert"),
      VESK_SETTING("server.nats-url", ServerNatsURL, Kind::kText, kRead,
                   "the NATS servers of the jetstream backend, comma-separated"),
      VESK_SETTING("server.replicas", ServerReplicas, Kind::kInt, kRead,
                   "copies of the jetstream backend's stream; 0: 3 where the cluster can "
                   "place them, else 1"),
      VESK_SETTING("server.retain-posts", ServerRetainPosts, Kind::kInt, kRead,
                   "a durable server keeps the newest this many posts on disk; 0: every post"),
      VESK_SETTING("server.size", ServerSize, Kind::kInt, kInit,
                   "slots of the server's ring: the newest posts it holds"),
      VESK_SETTING("server.stream", ServerStream, Kind::kText, kRead,
                   "name of the jetstream backend's stream"),
      VESK_SETTING("server.sync", ServerSync, Kind::kChoice, kRead,
                   "how a durable server flushes its writes: normal (also empty) survives a "
                   "crash of the server, full also a power loss",
                   "normal", "full"),
      VESK_SETTING("server.tls-cert", ServerTlsCert, Kind::kText, kRead,
                   "PEM certificate chain: the server speaks HTTPS (with server.tls-key)"),
      VESK_SETTING("server.tls-key", ServerTlsKey, Kind::kText, kRead,
                   "the PEM private key of server.tls-cert"),
      VESK_SETTING("server.token", ServerToken, Kind::kText, kRead,
                   "one write token that every route but /healthz and static files asks for"),
      VESK_SETTING("server.tokens", ServerTokens, Kind::kText, kRead,
                   "a file of access tokens, one per line with its scope read or write "
                   "(re-read on SIGHUP)"),
  };
  return table;
}

#undef VESK_SETTING

namespace {

std::vector<KeyInfo> Filtered(bool by_init) {
  std::vector<KeyInfo> out;
  for (const KeyInfo& k : AllSettings())
    if (k.written_by_init == by_init) out.push_back(k);
  return out;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

bool IsInteger(const Value& v) {
  return v.kind == Value::Kind::kInt || v.kind == Value::Kind::kInt64 ||
         (v.kind == Value::Kind::kUint64 && ConvertsToInt(v)) ||
         (v.kind == Value::Kind::kString && ConvertsToInt(v));
}

bool IsNumber(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
    case Value::Kind::kUint64:
      return true;
    case Value::Kind::kFloat:
    case Value::Kind::kString:
      return ConvertsToFloat(v) && std::isfinite(ToFloat(v));
    default:
      return false;
  }
}

bool IsBoolean(const Value& v) {
  if (v.kind == Value::Kind::kBool) return true;
  if (v.kind == Value::Kind::kInt || v.kind == Value::Kind::kInt64) {
    int64_t i = ToInt(v);
    return i == 0 || i == 1;
  }
  return v.kind == Value::Kind::kString && ConvertsToBool(v);
}

}  // namespace

const std::vector<KeyInfo>& Keys() {
  static const std::vector<KeyInfo> keys = Filtered(true);
  return keys;
}

const std::vector<KeyInfo>& OptionalKeys() {
  static const std::vector<KeyInfo> keys = Filtered(false);
  return keys;
}

const KeyInfo* FindSetting(std::string_view key) {
  std::string lower = LowerKey(key);
  for (const KeyInfo& k : AllSettings())
    if (lower == k.key) return &k;
  return nullptr;
}

std::string ClosestKey(std::string_view key) {
  std::string lower = LowerKey(key);
  std::string best;
  size_t best_distance = 0;
  for (const KeyInfo& k : AllSettings()) {
    size_t d = text::EditDistance(lower, k.key);
    if (best.empty() || d < best_distance) {
      best = k.key;
      best_distance = d;
    }
  }
  return best;
}

Value DefaultValue(const KeyInfo& info) {
  static const std::shared_ptr<Config> defaults = DefaultConfig();
  const Config& d = *defaults;
  return std::visit(Overload{
                        [&](std::string Config::*f) { return Value::String(d.*f); },
                        [&](bool Config::*f) { return Value::Bool(d.*f); },
                        [&](int64_t Config::*f) { return Value::Int64(d.*f); },
                        [&](double Config::*f) { return Value::Float(d.*f); },
                    },
                    info.field);
}

std::string KindName(const KeyInfo& info) {
  switch (info.kind) {
    case Kind::kText:
      return "text";
    case Kind::kBool:
      return "boolean";
    case Kind::kInt:
      return "integer";
    case Kind::kFloat:
      return "number";
    case Kind::kDuration:
      return "duration (seconds)";
    case Kind::kChoice:
      return fmt::format("one of: {}", fmt::join(info.choices, ", "));
  }
  return "text";
}

std::string WantedFor(const KeyInfo& info, const Value& v) {
  switch (info.kind) {
    case Kind::kText:
      return v.IsScalar() ? "" : "a text";
    case Kind::kBool:
      return IsBoolean(v) ? "" : "a boolean (true or false)";
    case Kind::kInt:
      return IsInteger(v) ? "" : "an integer";
    case Kind::kFloat:
      return IsNumber(v) ? "" : "a number";
    case Kind::kDuration:
      return IsNumber(v) && ToFloat(v) >= 0 ? "" : "a duration in seconds (a number, 0 or more)";
    case Kind::kChoice: {
      // The default always suits (server.sync's empty text means normal).
      std::string text = v.IsScalar() ? ValueText(v) : "";
      if (std::find(info.choices.begin(), info.choices.end(), text) != info.choices.end() ||
          (v.IsScalar() && text == ValueText(DefaultValue(info))))
        return "";
      return fmt::format("one of {}", fmt::join(info.choices, ", "));
    }
  }
  return "";
}

void InitSettings(Store& store) {
  for (const KeyInfo& k : Keys()) store.SetDefault(k.key, DefaultValue(k));
}

namespace {

void ReadKey(const Store& store, const KeyInfo& k, Config& c) {
  std::visit(Overload{
                 [&](std::string Config::*f) { c.*f = store.GetString(k.key); },
                 [&](bool Config::*f) { c.*f = store.GetBool(k.key); },
                 [&](int64_t Config::*f) { c.*f = store.GetInt(k.key); },
                 [&](double Config::*f) { c.*f = store.GetFloat(k.key); },
             },
             k.field);
}

}  // namespace

std::shared_ptr<Config> ConfigFromSettings(const Store& store) {
  auto c = std::make_shared<Config>();
  for (const KeyInfo& k : Keys()) ReadKey(store, k, *c);
  // An optional key whose value does not convert keeps its default (a warning
  // names it): a limit must never fall to 0, which means none.
  for (const KeyInfo& k : OptionalKeys()) {
    std::optional<Value> v = store.Get(k.key);
    if (!v) continue;
    std::visit(Overload{
                   [&](std::string Config::*f) {
                     if (ConvertsToText(*v)) c.get()->*f = store.GetString(k.key);
                   },
                   [&](bool Config::*f) {
                     if (ConvertsToBool(*v)) c.get()->*f = store.GetBool(k.key);
                   },
                   [&](int64_t Config::*f) {
                     if (ConvertsToInt(*v)) c.get()->*f = store.GetInt(k.key);
                   },
                   [&](double Config::*f) {
                     if (ConvertsToFloat(*v)) c.get()->*f = store.GetFloat(k.key);
                   },
               },
               k.field);
  }
  return c;
}

std::vector<InvalidSetting> InvalidSettings(const Store& store) {
  std::vector<InvalidSetting> out;
  for (const KeyInfo& k : AllSettings()) {
    std::optional<Value> v = store.Get(k.key);
    if (!v) continue;
    auto [ok, kind] = std::visit(
        Overload{
            [&](std::string Config::*) { return std::pair(ConvertsToText(*v), "a text"); },
            [&](bool Config::*) { return std::pair(ConvertsToBool(*v), "a boolean"); },
            [&](int64_t Config::*) { return std::pair(ConvertsToInt(*v), "an integer"); },
            [&](double Config::*) { return std::pair(ConvertsToFloat(*v), "a number"); },
        },
        k.field);
    if (!ok) out.push_back({k.key, ValueText(*v), kind});
  }
  return out;
}

std::string SettingsPage() {
  std::string out =
      "# Settings\n"
      "\n"
      "<!-- Generated from the settings table (src/config/keys.cpp) by\n"
      "     `vesk config keys --markdown > docs/settings.md`; do not edit by hand. -->\n"
      "\n"
      "Every setting vesk reads. A project keeps its settings in `.vesk/config.yaml`, which\n"
      "`vesk init` writes and `vesk config set` changes; `vesk config keys -v` lists the keys\n"
      "below with their defaults, and `vesk config get KEY` prints the value in force.\n"
      "\n"
      "Where a value comes from, first found wins:\n"
      "\n"
      "1. the environment: the key in upper case, dots and dashes kept (`SERVER.DATA-DIR`),\n"
      "   or the exportable form `VESK_<SECTION>_<KEY>`: upper case, dots and dashes as\n"
      "   underscores (`VESK_SERVER_DATA_DIR`). Where both are set, the dotted name wins.\n"
      "   An empty variable does not count. Most shells cannot `export` the dotted name;\n"
      "   use the `VESK_` form there (`export VESK_BLACKBOARD_ADDR=host:8080`).\n"
      "2. the project's settings file;\n"
      "3. the default below, for a setting marked \"read when present\"; a setting that\n"
      "   `vesk init` writes but the file lacks reads as its zero value (false, 0, empty).\n"
      "\n"
      "`vesk config set` refuses a value that does not suit a setting's kind (the file is\n"
      "left as it was) and saves a key that is not below with a warning naming the nearest\n"
      "one. `vesk start ...` and `vesk control ...` with `--addr` use the defaults with that\n"
      "address and read no settings file.\n"
      "\n"
      "| key | kind | default | environment | written by `vesk init` | description |\n"
      "|---|---|---|---|---|---|\n";
  for (const KeyInfo& k : AllSettings()) {
    std::string def = ValueText(DefaultValue(k));
    out += fmt::format("| `{}` | {} | {} | `{}` | {} | {} |\n", k.key, KindName(k),
                       def.empty() ? "(empty)" : "`" + def + "`", EnvAliasOf(k.key),
                       k.written_by_init ? "yes" : "no (read when present)", k.description);
  }
  return out;
}

}  // namespace vesk::config
