#include "cmd/actions.h"
#include "base/log.h"

namespace vesk::cmd {

void ConfigGetAction(const Args&) { log::Fatal("not implemented yet"); }
void ConfigKeysAction(const Args&) { log::Fatal("not implemented yet"); }
void ConfigSetAction(const Args&) { log::Fatal("not implemented yet"); }
void ConfigShowAction(const Args&) { log::Fatal("not implemented yet"); }

}  // namespace vesk::cmd
