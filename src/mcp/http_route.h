// The MCP endpoint of the blackboard server: the Streamable HTTP transport at
// /mcp, over the server's own routes (see endpoint.h for the protocol and
// tools.h for the tools).
//
//   POST /mcp    one JSON-RPC message (batches are refused). initialize
//                without an Mcp-Session-Id header opens a session: the reply
//                carries its id in Mcp-Session-Id, and every later request
//                must send it. A request is answered 200 with its response,
//                as application/json (or as one text/event-stream event when
//                the client accepts only that); a notification or a response
//                202 with no body.
//   GET /mcp     the session's stream of server notifications
//                (text/event-stream: "event: message", "data: <json>"). A
//                second GET replaces the first stream.
//   DELETE /mcp  ends the session: 200.
//
// Refusals, each with a JSON-RPC error body (id null) where a body is due:
//   400 -32700  body that is no JSON (or that broke off)
//   400 -32600  a batch, or no well-formed JSON-RPC message
//   400 -32000  no Mcp-Session-Id on anything but initialize; an
//               MCP-Protocol-Version header naming a version not spoken
//   404 -32001  an Mcp-Session-Id that names no open session (ended,
//               expired or never issued): the client initializes anew
//   406, 415    an Accept header that takes neither JSON nor event streams;
//               a Content-Type other than application/json
//   413 -32600  a message larger than mcp.max-request-bytes
//   403         an Origin that is not the server's own ("http://" + Host),
//               on every method (the server's guard already does so for POST)
//   503 -32000  mcp.max-sessions sessions open (idle ones are expired first)
// Sessions unused for mcp.session-idle-timeout seconds, with no open stream,
// are forgotten.
//
// Threads: the handlers run on the I/O threads and never wait; replies come
// from wherever the blackboard answered (a wait_for from the ring's wait list).
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "http/router.h"

namespace vesk::mcp {

// Registers "POST /mcp", "GET /mcp" and "DELETE /mcp" on `router`. `self` is
// that same router, through which the tools reach the blackboard's routes;
// `addr` the address clients use (locators of uploaded payloads name it).
void RegisterRoutes(http::Router& router, std::weak_ptr<const http::Router> self, std::string addr,
                    config::ConfigSource settings);

}  // namespace vesk::mcp
