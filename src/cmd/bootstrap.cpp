#include "cmd/actions.h"
#include "base/log.h"

namespace vesk::cmd {

void SettingsBootstrap(const Args&) {}

}  // namespace vesk::cmd
