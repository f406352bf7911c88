// control hello: announce the control agent on the blackboard.
#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/control_util.h"

namespace vesk::cmd {

void HelloAction(const Args&) {
  if (Status s = ControlAgent()->Hello(); !s) {
    log::Error(s.error().message());
    SetFailed();
  }
}

}  // namespace vesk::cmd
