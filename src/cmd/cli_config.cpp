/*
 * Builds the default command-line record and keeps one shared record, created on first call.
 */
#include "cmd/cli_config.h"

#include <unistd.h>

#include <climits>

namespace vesk::cmd {

const char* const VERSION_string = "1.1.0\n";
std::string GLOBAL_control_user;

std::shared_ptr<CLIConfig> DefaultConfig() {
  auto c = std::make_shared<CLIConfig>();
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) == 0 && host[0] != '\0') {
    // A truncated host name may lack its terminator, so the last byte is forced to NUL.
    host[HOST_NAME_MAX] = '\0';
    c->ControlSource = std::string("vesk-control-") + host;
  } else {
    c->ControlSource = "vesk-control-missing-hostname";
  }
  return c;
}

CLIConfig& CLIGlobals() {
  static std::shared_ptr<CLIConfig> g = DefaultConfig();
  return *g;
}

}  // namespace vesk::cmd
