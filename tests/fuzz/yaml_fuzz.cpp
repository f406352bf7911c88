// Arbitrary bytes as a settings file: the reader must give an error or a
// tree, never crash or run away; and a tree, once written and read again,
// must write the same text (the writer's output always reads back as itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vesk::config::Store store;
  if (!store.ReadConfigText(text)) return 0;
  std::string first = store.ConfigText();
  vesk::config::Store again;
  if (!again.ReadConfigText(first)) std::abort();  // what we write must read back
  if (again.ConfigText() != first) std::abort();   // ... as the same settings
  // The store's views must hold up on whatever the file gave.
  for (const std::string& key : store.AllKeys()) (void)store.Get(key);
  return 0;
}
