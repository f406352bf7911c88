// The MCP stdio transport of `vesk mcp`: JSON-RPC messages one per line on
// standard input, answers and notifications one per line on standard output
// (nothing else is written there; logs go to standard error). One session,
// over the blackboard at `addr` through the HTTP transporter.
//
// Each request is served as soon as it is read, so a wait_for does not hold
// up the requests after it; answers are written whole, one at a time, in the
// order they are ready. A line that is no JSON-RPC message is answered with
// its error (id null when it has none); a line longer than
// mcp.max-request-bytes is skipped to its end and answered -32600.
//
// Threads: Serve blocks the calling thread until standard input ends, then
// waits for the answers still due and returns.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace vesk::mcp {

// Serves on descriptors `in` and `out` (0 and 1 for the command).
Status ServeStdio(int in, int out, const std::string& addr, config::ConfigSource settings);

}  // namespace vesk::mcp
