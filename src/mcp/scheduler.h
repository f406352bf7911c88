// Runs callbacks after a delay, all on one thread shared by the whole
// process: the MCP endpoint's few timed steps (spacing out resource updates,
// retrying a blackboard out of reach) need no thread or timer of their own.
//
// Threads: After may be called from any thread. Callbacks run one at a time
// on the scheduler's thread and must not block.
#pragma once

#include <chrono>
#include <functional>

namespace vesk::mcp {

void After(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace vesk::mcp
