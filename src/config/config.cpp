/*
 * Keeps the process-wide settings record behind one shared pointer that Globals, GlobalsPtr and
 * SetGlobals all go through, and decides the server backend from the backend setting and the data
 * directory in force.
 */
#include "config/config.h"

namespace vesk::config {
namespace {
// Never destroyed: threads that outlive main (the metrics recorder) may still
// read the settings while the process exits.
std::shared_ptr<Config>& GlobalSlot() {
  static auto* g = new std::shared_ptr<Config>(std::make_shared<Config>());
  return *g;
}
}  // namespace

std::shared_ptr<Config> DefaultConfig() { return std::make_shared<Config>(); }

const Config& Globals() { return *GlobalSlot(); }
std::shared_ptr<Config> GlobalsPtr() { return GlobalSlot(); }
void SetGlobals(std::shared_ptr<Config> config) { GlobalSlot() = std::move(config); }

Result<std::string> BackendOf(const Config& c, std::string_view data_dir) {
  const std::string& b = c.ServerBackend;
  // An empty setting counts as "memory"; e.g. "memory" with data_dir "/srv/bb" gives "sqlite", and
  // with an empty data_dir gives "memory".
  if (b.empty() || b == "memory") return data_dir.empty() ? "memory" : "sqlite";
  if (b == "sqlite") {
    if (data_dir.empty())
      return Error("server.backend sqlite needs a data directory (server.data-dir or --data-dir)");
    return b;
  }
  if (b == "jetstream") {
    if (!data_dir.empty())
      return Errorf("server.backend jetstream keeps posts in the stream: no data directory ({})",
                    data_dir);
    return b;
  }
  return Errorf("unknown server.backend \"{}\": use memory, sqlite or jetstream", b);
}

ConfigSource FixedConfig(std::shared_ptr<const Config> config) {
  // A null record becomes the defaults, so the source never returns null.
  if (!config) config = DefaultConfig();
  return [config = std::move(config)] { return config; };
}

}  // namespace vesk::config
