// The object store's two routes:
//   "POST /obj"       stores the request body and answers its new id (no newline);
//                     a body that could not be read to its end gets 400 "oh no"
//                     and nothing is stored. A durable store answers once the
//                     object is committed, or 500 with the storage's error as
//                     plain text (nothing stored).
//   "GET /obj/{oid}"  answers the object's bytes exactly, or 404 with an empty
//                     body for an id the store does not hold (of any shape).
// Neither sets a content type: the router sniffs one. Handlers answer at once
// on the calling thread, but for a durable upload, answered from the
// committing thread.
#pragma once

#include <memory>

#include "http/router.h"
#include "server/object_store.h"

namespace vesk::server {

void RegisterObjectRoutes(http::Router& router, std::shared_ptr<ObjectStore> store);

}  // namespace vesk::server
