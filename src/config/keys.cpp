#include "config/keys.h"

namespace vesk::config {

const std::vector<KeyInfo>& Keys() {
  static const std::vector<KeyInfo> keys = {
      {"blackboard.addr", &Config::BlackboardHTTPAddress},
      {"blackboard.audio", &Config::BlackboardAudio},
      {"blackboard.autorun", &Config::BlackboardAutoRun},
      {"controller.shutdown-on-halt", &Config::ShutdownOnControllerHalt},
      {"controller.type", &Config::Controller},
      {"no-splash", &Config::NoSplash},
      {"object-store.gc", &Config::ObjectStoreGC},
      {"object-store.target-gib", &Config::ObjectStoreTargetGiB},
      {"output.disable", &Config::NoOutput},
      {"output.file", &Config::OutputFile},
      {"output.width", &Config::OutputWidth},
      {"server.metrics-interval", &Config::ServerMetricsInterval},
      {"server.size", &Config::ServerSize},
  };
  return keys;
}

const std::vector<KeyInfo>& OptionalKeys() {
  static const std::vector<KeyInfo> keys = {
      {"blackboard.token", &Config::BlackboardToken},
      {"client.ca-file", &Config::ClientCAFile},
      {"client.connect-timeout", &Config::ClientConnectTimeout},
      {"client.read-timeout", &Config::ClientReadTimeout},
      {"mcp.max-request-bytes", &Config::McpMaxRequestBytes},
      {"mcp.max-sessions", &Config::McpMaxSessions},
      {"mcp.max-text-bytes", &Config::McpMaxTextBytes},
      {"mcp.session-idle-timeout", &Config::McpSessionIdleTimeout},
      {"server.backend", &Config::ServerBackend},
      {"server.body-timeout", &Config::ServerBodyTimeout},
      {"server.console-backlog", &Config::ServerConsoleBacklog},
      {"server.data-dir", &Config::ServerDataDir},
      {"server.head-timeout", &Config::ServerHeadTimeout},
      {"server.idle-timeout", &Config::ServerIdleTimeout},
      {"server.keep-history", &Config::ServerKeepHistory},
      {"server.max-header-fields", &Config::ServerMaxHeaderFields},
      {"server.max-object-bytes", &Config::ServerMaxObjectBytes},
      {"server.max-post-bytes", &Config::ServerMaxPostBytes},
      {"server.nats-ca-file", &Config::ServerNatsCAFile},
      {"server.nats-cert", &Config::ServerNatsCert},
      {"server.nats-creds", &Config::ServerNatsCreds},
      {"server.nats-key", &Config::ServerNatsKey},
      {"server.nats-url", &Config::ServerNatsURL},
      {"server.replicas", &Config::ServerReplicas},
      {"server.retain-posts", &Config::ServerRetainPosts},
      {"server.stream", &Config::ServerStream},
      {"server.sync", &Config::ServerSync},
      {"server.tls-cert", &Config::ServerTlsCert},
      {"server.tls-key", &Config::ServerTlsKey},
      {"server.token", &Config::ServerToken},
      {"server.tokens", &Config::ServerTokens},
  };
  return keys;
}

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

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
  std::vector<KeyInfo> all = Keys();
  all.insert(all.end(), OptionalKeys().begin(), OptionalKeys().end());
  for (const KeyInfo& k : all) {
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

}  // namespace vesk::config
