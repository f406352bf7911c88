// One implementation of the two routes for every backend: the backend only
// says how an object is fetched and how one is stored, each answered through a
// callback; the replies (and their headers) are made here.
#include "server/object_routes.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "server/shared_log.h"
#include "server/task_pool.h"

namespace vesk::server {
namespace {

// An object's bytes, none for an id the backend does not hold, or the error.
using Fetched = Result<std::optional<ObjectBytes>>;
using FetchDone = std::function<void(Fetched)>;
using StoreDone = std::function<void(Result<std::string>)>;

struct ObjectBackend {
  std::function<void(std::string oid, FetchDone)> fetch;
  std::function<void(std::string bytes, StoreDone)> store;
};

// How many fetches from a shared log may wait for their round trip at once.
constexpr int kLogFetchThreads = 4;

ObjectBackend StoreBackend(std::shared_ptr<ObjectStore> store) {
  return {
      [store](std::string oid, FetchDone done) {
        Result<ObjectBytes> bytes = store->Get(oid);
        done(bytes ? Fetched(std::optional<ObjectBytes>(std::move(*bytes)))
                   : Fetched(std::optional<ObjectBytes>()));
      },
      [store](std::string bytes, StoreDone done) {
        store->PutAsync(std::move(bytes), std::move(done));
      },
  };
}

ObjectBackend LogBackend(std::shared_ptr<SharedLog> log) {
  // A fetch is a blocking round trip to the log: a few threads take them in
  // turn, so that no I/O thread waits and no request costs a thread.
  auto pool = std::make_shared<TaskPool>(kLogFetchThreads);
  return {
      [log, pool](std::string oid, FetchDone done) {
        pool->Post([log, oid = std::move(oid), done = std::move(done)] {
          Result<std::optional<std::string>> bytes = log->GetObject(oid);
          if (!bytes) return done(bytes.error());
          if (!*bytes) return done(std::optional<ObjectBytes>());
          done(std::optional<ObjectBytes>(std::make_shared<const std::string>(std::move(**bytes))));
        });
      },
      [log](std::string bytes, StoreDone done) {
        std::string id = NewObjectID();
        auto shared = std::make_shared<const std::string>(std::move(bytes));
        log->PutObjectAsync(id, std::move(shared), [id, done = std::move(done)](Status stored) {
          if (!stored) return done(stored.error());
          done(id);
        });
      },
  };
}

http::Response FetchResponse(Fetched fetched) {
  http::Response response;
  if (!fetched) return http::Response::Error(500, fetched.error().message());
  if (!*fetched) {
    response.status = 404;
    return response;
  }
  // Shared, not copied: the reply keeps the bytes alive while it is written,
  // even if a collection removes the object meanwhile.
  response.shared_body = std::move(**fetched);
  // Uploaded bytes are served on the dashboard's origin: a page among them
  // must not run as the dashboard (stored script), whatever its sniffed type.
  response.SetHeader("Content-Security-Policy", "sandbox");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

void RegisterObjectRoutes(http::Router& router, std::shared_ptr<ObjectStore> store,
                          std::shared_ptr<SharedLog> log) {
  auto backend = std::make_shared<const ObjectBackend>(log ? LogBackend(std::move(log))
                                                           : StoreBackend(std::move(store)));
  router.Handle("GET /obj/{oid}", [backend](http::Request& request, http::Reply reply) {
    backend->fetch(
        std::string(request.PathValue("oid")),
        [reply = std::move(reply)](Fetched fetched) { reply(FetchResponse(std::move(fetched))); });
  });
  router.Handle("POST /obj", [backend](http::Request& request, http::Reply reply) {
    if (!request.body_ok) return reply(http::Response::Error(400, "oh no"));
    backend->store(std::move(request.body), [reply = std::move(reply)](Result<std::string> id) {
      if (!id) return reply(http::Response::Error(500, id.error().message()));
      http::Response response;
      response.body = std::move(*id);
      reply(std::move(response));
    });
  });
}

}  // namespace vesk::server
