// control post [tag ...]: write one post with the --metadata and --data texts;
// with --json, print {"index":N} (N: the index the blackboard gave it, null
// when the server does not say).
#include <cstdio>
#include <string>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "cmd/control_util.h"

namespace vesk::cmd {

void PostAction(const Args& args) {
  const CLIConfig& cli = CLIGlobals();
  agent::VeskAgentPtr agt = ControlAgent();
  auto* self = dynamic_cast<agent::veskAgent*>(agt.get());
  // All three are present values even when empty: they travel as "" and [].
  Result<int64_t> idx =
      self ? self->PostIndexed(cli.ControlMetadata, cli.ControlData, args) : int64_t{-1};
  if (!self) {
    if (Status s = agt->Post(cli.ControlMetadata, cli.ControlData, args); !s) idx = s.error();
  }
  if (!idx) {
    log::Error(idx.error().message());
    SetFailed();
    return;
  }
  if (ControlJSON) {
    std::string line =
        "{\"index\":" + (*idx < 0 ? std::string("null") : std::to_string(*idx)) + "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace vesk::cmd
