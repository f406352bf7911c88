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

ConfigSource FixedConfig(std::shared_ptr<const Config> config) {
  if (!config) config = DefaultConfig();
  return [config = std::move(config)] { return config; };
}

}  // namespace vesk::config
