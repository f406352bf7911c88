// The object store's two routes:
//   "POST /obj"       stores the request body and answers its new id (no newline);
//                     a body that could not be read to its end gets 400 "oh no"
//                     and nothing is stored. A durable store answers once the
//                     object is committed, or 500 with the storage's error as
//                     plain text (nothing stored).
//   "GET /obj/{oid}"  answers the object's bytes exactly, with
//                     "Content-Security-Policy: sandbox" and
//                     "X-Content-Type-Options: nosniff", or 404 with an empty
//                     body for an id the store does not hold (of any shape).
// Neither sets a content type: the router sniffs one. Handlers answer at once
// on the calling thread, but for a durable upload, answered from the
// committing thread.
//
// With a shared log the objects live in the log instead of the store, through
// the same routes: an upload is answered once the log holds it (500 with the
// log's error otherwise), and a fetch is one of a few that a small pool of
// threads takes in turn, so that no I/O thread waits for the round trip and
// no request costs a thread.
#pragma once

#include <memory>

#include "http/router.h"
#include "server/object_store.h"

namespace vesk::server {

class SharedLog;

void RegisterObjectRoutes(http::Router& router, std::shared_ptr<ObjectStore> store,
                          std::shared_ptr<SharedLog> log = nullptr);

}  // namespace vesk::server
