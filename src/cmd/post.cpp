// control post [tag ...]: write one post with the --metadata and --data texts.
#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "cmd/control_util.h"

namespace vesk::cmd {

void PostAction(const Args& args) {
  const CLIConfig& cli = CLIGlobals();
  // All three are present values even when empty: they travel as "" and [].
  Status s = ControlAgent()->Post(cli.ControlMetadata, cli.ControlData, args);
  if (!s) {
    log::Error(s.error().message());
    SetFailed();
  }
}

}  // namespace vesk::cmd
