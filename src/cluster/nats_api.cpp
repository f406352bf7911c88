#include "cluster/nats_api.h"

#include <dlfcn.h>

#include <mutex>

namespace vesk::cluster {

Result<const NatsApi*> LoadNats() {
  static std::once_flag once;
  static NatsApi api;
  static std::string failure;
  std::call_once(once, [] {
    // The library this executable was built against, by its run-time name.
    void* lib = ::dlopen(VESK_NATS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      failure = why ? why : "unknown error";
      return;
    }
#define VESK_NATS_LOAD(name)                                                   \
  if (failure.empty()) {                                                       \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));      \
    if (!api.name) failure = std::string(VESK_NATS_LIBRARY) + " lacks " #name; \
  }
    VESK_NATS_FUNCTIONS(VESK_NATS_LOAD)
#undef VESK_NATS_LOAD
  });
  if (!failure.empty()) return Errorf("loading the NATS client: {}", failure);
  return &api;
}

}  // namespace vesk::cluster
