// `vesk mcp`: the project's blackboard as an MCP server on standard input and
// output, for an MCP client (an LLM agent's host) that starts it as a command.
#include <csignal>

#include "base/log.h"
#include "cmd/actions.h"
#include "config/config.h"
#include "mcp/stdio.h"

namespace vesk::cmd {

void McpAction(const Args&) {
  // A client that goes away must not end the process in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  Status served =
      mcp::ServeStdio(0, 1, config::Globals().BlackboardHTTPAddress, config::GlobalsPtr);
  if (!served) log::Fatal(served.error().message());
}

}  // namespace vesk::cmd
