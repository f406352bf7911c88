// control goodbye: the control agent takes its leave of the blackboard.
#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/control_util.h"

namespace vesk::cmd {

void GoodbyeAction(const Args&) {
  if (Status s = ControlAgent()->Goodbye(); !s) {
    log::Error(s.error().message());
    SetFailed();
  }
}

}  // namespace vesk::cmd
