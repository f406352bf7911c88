// The tools an MCP client may call, over a Board:
//   post      write a post (text or base64 data, metadata, tags, replies)
//   read      one post by its index
//   recent    posts from an index on, optionally only those with given tags
//   wait_for  the next post with given tags, waiting up to a time-out
//   status    length, oldest index held, the latest metrics sample
// Each has a description, an input and an output schema; a call answers a
// CallToolResult: the structured result as `structuredContent` and as JSON
// text, or `isError` with a text that says why (bad arguments, the
// blackboard's refusal, a blackboard out of reach).
//
// wait_for waits through the blackboard's long poll (GET /posts with wait=):
// inside the server, no thread waits for it.
//
// Threads: any; `done` runs exactly once, on the thread the board answered on.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/board.h"

namespace vesk::mcp {

struct ToolContext {
  BoardPtr board;
  int64_t max_text_bytes = 64 * 1024;  // larger payloads come back as a locator
  std::string default_source;          // the source of posts that name none
};

// The tools/list entries.
const boost::json::array& ToolList();

// Whether a tool of that name exists.
bool HasTool(std::string_view name);

// Calls tool `name` (which exists) with `arguments`.
void CallTool(const ToolContext& context, std::string_view name,
              const boost::json::object& arguments, std::function<void(boost::json::object)> done);

// The longest wait_for accepts, in seconds (the blackboard's longest poll).
inline constexpr double kMaxWaitSeconds = 60;

}  // namespace vesk::mcp
