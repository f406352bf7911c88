// The blackboard server assembly: the ring with its worker, the object store,
// the metric series with their recorder, the access tokens, and the router
// with the server's routes, in this order:
//    1 GET /static/{file...}   static files          9 GET /state         the whole ring
//    2 GET /read/{idx}         one post             10 GET /metrics       metric series
//    3 POST /write             write a post         11 GET /server        dashboard
//    4 GET /len                posts written        12 GET /posts         a batch, waiting
//    5 GET /obj/{oid}          fetch an object      13 GET /events        event stream
//    6 POST /obj               store an object      14 GET /              the rest: 302
//    7 GET /doc/vesk           about page           15 GET /healthz       health
//    8 GET /doc/vornax         protocol page        16 GET, POST /login   with tokens only
//                                                   17 GET /metrics/live  current figures
//                                                   18 POST, GET, DELETE /mcp   MCP
//                                                   19 /groups...  work queues
// (push_routes.h: /posts and /events; object_routes.h: /obj; metrics_routes.h:
// /metrics and /healthz; live_route.h; mcp/http_route.h; group_routes.h;
// http/auth.h: tokens and /login. docs/http-api.md describes every route for
// users.)
//
// Every reply of a route carries the header "Vesk-Board: <board id>" (see
// server/board_id.h): a client that sees it change knows the blackboard is a
// new one, numbered from 0 again.
//
// The ring routes:
//   GET /read/{idx}  200 and the post's compact JSON and a newline; 400 with an
//                    empty body when idx is not a decimal 64-bit integer; 400
//                    with the ring's error ("out of bounds", "message not
//                    available in ring", "bb is empty") as a plain-text reply.
//   POST /write      201, empty body, "Location: /read/<index>" (the new post's
//                    index), once the post is stored (committed, when
//                    durable) and its console row printed; 400 "write failed:
//                    <decoder error>" for a body that is no post (or that broke
//                    off), nothing written; 500, empty body, when the ring
//                    cannot store (size 0); 500 and the storage's error as a
//                    plain-text reply when the commit fails, nothing written.
//   GET /len         200 and the number of posts written, in decimal, no newline.
//   GET /state       200 and all slots as an indented JSON array (null for an
//                    empty slot), in slot order, nothing after the "]"; a
//                    large one streamed (see state_route.h).
//
// Threads: no handler waits on an I/O thread. Reads and in-memory writes are
// answered on the I/O thread itself from what the ring has published; durable
// and shared-log writes, and reads older than the ring, are answered from the
// ring worker; /state is encoded on a small pool. Destroying the assembly
// stops and joins the recorder and the ring worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "http/auth.h"
#include "http/listener.h"
#include "http/router.h"
#include "server/metrics.h"
#include "server/object_store.h"
#include "server/ring_blackboard.h"
#include "server/storage.h"

namespace vesk::server {

class ConsoleTable;
class SharedLog;

struct HttpAPI {
  std::string addr;  // where ListenAndServe listens
  std::shared_ptr<http::Router> router;
  std::shared_ptr<ringBlackboard> ring;
  std::shared_ptr<ObjectStore> object_store;
  std::shared_ptr<Metrics> metrics;
  config::ConfigSource settings;           // limits and time-outs are read when serving starts
  std::shared_ptr<RequestStats> requests;  // every request the router answers
  std::shared_ptr<std::atomic<int64_t>> connections;  // open HTTP connections
  // Samples the load while the assembly lives; stopped and joined with it.
  std::unique_ptr<Recorder> recorder;
  // The access tokens of server.tokens and server.token (none: open to all).
  std::shared_ptr<http::AccessTokens> tokens;
  std::string board;  // the blackboard's id, sent as Vesk-Board

  // Listens on `addr` and serves until the process ends, with one I/O thread
  // per hardware thread but one (at least one): the ring worker takes a core.
  // Logs a warning when `addr` reaches beyond loopback and no token is set.
  // With a token file or a TLS certificate, SIGHUP reads them again. Returns only
  // when listening fails (address taken, unresolvable, TLS files unusable),
  // with that error.
  Status ListenAndServe();

  // Listens on `listen_addr` (for example "127.0.0.1:0") and serves on
  // background threads; the server stops when the result is destroyed. Both
  // serve within the settings' limits and time-outs and screen requests as
  // server/guard.h says (options give only the thread count).
  Result<std::unique_ptr<http::HttpServer>> Start(std::string_view listen_addr,
                                                  http::ListenOptions options = {}) const;
};

struct BlackboardOptions {
  // Where the ring prints its console rows; null means standard output.
  std::shared_ptr<ConsoleTable> console;
  // The ring size; unset means the settings' ServerSize.
  std::optional<int64_t> ring_size;
  // The settings the server reads while it runs (ring size at start, output
  // width for every console row, metrics interval before each pause, object
  // store target at every upload); null means the built-in defaults.
  config::ConfigSource settings;
  // Where posts and objects are kept durably; null: memory only. The ring and
  // the object store start from what it holds.
  std::shared_ptr<Storage> storage;
  // A log shared with other servers (JetStream): posts are numbered by it and
  // objects kept in it (see NewRingBlackboard). Null: this server alone. At
  // most one of storage and shared_log is set.
  std::shared_ptr<SharedLog> shared_log;
};

// Builds the assembly for `addr`: the ring of the settings' ServerSize
// slots (or options.ring_size; its worker starts), the router, the object store, the metric series,
// then starts the metrics recorder and registers the routes (with GET and
// POST /login when access tokens are set). Does not listen. The board id is
// the storage's, one derived from the shared log's epoch, or a new one; a
// durable blackboard logs at info level what it restored (posts and their
// indices, objects and their bytes, board id). Fails when the token file
// cannot be read, when the ring size is negative (or too large for memory),
// when the storage cannot be read back, when the shared log cannot be
// followed, or when both a storage and a shared log are given.
Result<std::shared_ptr<HttpAPI>> NewHTTPBlackboard(std::string addr,
                                                   BlackboardOptions options = {});

// The four ring handlers one by one.
http::Handler ReadHandler(std::shared_ptr<ringBlackboard> ring);  // reads the path value "idx"
http::Handler WriteHandler(std::shared_ptr<ringBlackboard> ring);
http::Handler LenHandler(std::shared_ptr<ringBlackboard> ring);

// Parses a signed 64-bit decimal integer: an optional "+" or "-", then digits
// only; false for anything else or a value out of range.
bool ParseDecimalInt64(std::string_view text, int64_t& value);

}  // namespace vesk::server
