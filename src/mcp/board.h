// The blackboard as the MCP endpoint sees it: the server's own HTTP API
// (/len, /read, /write, /obj, /posts, /metrics), reached either inside the
// server (RouterBoard: straight through its router, no socket) or from
// another process (ClientBoard: the HTTP transporter). Every tool and
// resource is built on these requests only, so both transports behave alike.
//
// Threads: Fetch may be called from any thread; `done` is called exactly once,
// on any thread (possibly before Fetch returns), and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"
#include "vornax/http_transporter.h"

namespace vesk::mcp {

struct BoardRequest {
  std::string method = "GET";
  std::string target;  // path and query, "/posts?from=3"
  std::string content_type;
  std::string body;
  // A request that may wait this long for its answer (a long poll); 0: none.
  double wait_seconds = 0;
};

struct BoardReply {
  int status = 0;
  std::string content_type;
  std::string location;  // the Location header ("/read/N" on a 201 from /write)
  // The body (shared, never null); for HEAD, empty.
  std::shared_ptr<const std::string> body;
  // The body's length; for HEAD, the length a GET would give (-1: unknown).
  int64_t length = 0;
};

class Board;
using BoardPtr = std::shared_ptr<Board>;

class Board {
 public:
  virtual ~Board() = default;
  // Sends one request; `done` gets the reply, whatever its status, or the
  // error that kept it from arriving.
  virtual void Fetch(BoardRequest request, std::function<void(Result<BoardReply>)> done) = 0;
  // The address the blackboard's clients use ("host:port"): locators of
  // uploaded payloads name it.
  virtual std::string Addr() const = 0;
};

// The server's own routes through `router`, on the caller's thread; a
// handler that answers later (a long poll) answers on its own thread. Holds
// the router weakly: the router owns the handler that owns this board.
std::shared_ptr<Board> NewRouterBoard(std::weak_ptr<const http::Router> router, std::string addr);

// Requests over HTTP through `transporter`, each on a thread of its own
// (a long poll holds that thread while it waits).
std::shared_ptr<Board> NewClientBoard(vornax::HTTPTransporterPtr transporter, std::string addr);

}  // namespace vesk::mcp
