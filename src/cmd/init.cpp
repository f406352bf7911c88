// `vesk init`: makes the working directory a project.
#include "base/log.h"
#include "cmd/actions.h"
#include "project/project.h"

namespace vesk::cmd {

void InitAction(const Args&) {
  Result<std::string> wd = project::WorkingDir();
  if (!wd) log::Fatal("failed to get working dir (embedded system?): " + wd.error().message());
  project::InitializeDir(*wd);
}

}  // namespace vesk::cmd
