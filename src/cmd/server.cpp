#include "cmd/actions.h"
#include "base/log.h"

namespace vesk::cmd {

void ServerAction(const Args&) { log::Fatal("not implemented yet"); }

}  // namespace vesk::cmd
