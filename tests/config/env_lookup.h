// A settings store's environment, for tests: a map instead of the process's.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/store.h"

namespace vesk::config {

// Looks names up in `env`, which must outlive the lookup; what the test puts
// into it later is seen too.
inline Store::EnvLookup LookupIn(const std::map<std::string, std::string>& env) {
  return [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vesk::config
