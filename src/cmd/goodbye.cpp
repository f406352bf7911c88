#include "cmd/actions.h"
#include "base/log.h"

namespace vesk::cmd {

void GoodbyeAction(const Args&) { log::Fatal("not implemented yet"); }

}  // namespace vesk::cmd
