// GET /state: the whole ring as an indented JSON array (null for an empty
// slot), in slot order, nothing after the "]"; text/plain; charset=utf-8 as
// content sniffing names it.
//
// The reply is made off the I/O threads, by a small pool of encoder threads
// that the handler owns: a task takes the slot pointers at once (a consistent
// copy) and encodes them piece by piece. A ring whose encoding fits in one
// piece is answered whole, with a Content-Length; a larger one is streamed,
// each piece encoded only once the connection has sent the one before, so a
// slow reader holds one piece and its copy of the slot pointers, and other
// clients are never kept waiting behind the encoding.
#pragma once

#include <cstddef>
#include <memory>

#include "http/router.h"
#include "server/ring_blackboard.h"

namespace vesk::server {

// How many bytes of the encoding make one piece (a piece ends after the post
// that reaches it, so a piece holds at least one post).
inline constexpr std::size_t kStatePiece = 256 * 1024;

// The handler of GET /state for `ring`, with a pool of its own. Threads: the
// handler may be called from any thread; the last copy of it to go stops the
// pool (tasks not yet started are dropped: only at shutdown).
http::Handler StateHandler(std::shared_ptr<ringBlackboard> ring);

}  // namespace vesk::server
