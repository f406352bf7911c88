// start mas: runs a multi-agent controller written in Python and waits for it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/process.h"
#include "cmd/actions.h"

namespace vesk::cmd {

void MasAction(const Args& args) {
  if (args.empty()) log::Fatal("not enough arguments; must pass at least controller script name");
  log::Infof("launching controller as python script: [{}]", fmt::join(args, " "));
  log::Info("ensure you've given your agents a suitable environment!");

  // The controller talks to the user through our own output streams; its
  // arguments go to the interpreter as they are, never through a shell.
  process::Command controller;
  controller.program = "python";
  controller.args = args;
  controller.out = process::Stream::Inherit();
  controller.err = process::Stream::Inherit();
  if (Status s = process::Run(controller); !s)
    log::Fatal("controller failed:" + s.error().message());
  log::Info("mas mode (python controller) completed");
}

}  // namespace vesk::cmd
