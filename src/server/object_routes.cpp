#include "server/object_routes.h"

#include <thread>
#include <utility>

#include "server/shared_log.h"

namespace vesk::server {

namespace {

void RegisterSharedObjectRoutes(http::Router& router, std::shared_ptr<SharedLog> log) {
  router.Handle("GET /obj/{oid}", [log](http::Request& request, http::Reply reply) {
    std::thread([log, oid = std::string(request.PathValue("oid")), reply = std::move(reply)] {
      Result<std::optional<std::string>> bytes = log->GetObject(oid);
      http::Response response;
      if (!bytes) {
        response = http::Response::Error(500, bytes.error().message());
      } else if (!*bytes) {
        response.status = 404;
      } else {
        response.body = std::move(**bytes);
      }
      reply(std::move(response));
    }).detach();
  });
  router.Handle("POST /obj", [log](http::Request& request, http::Reply reply) {
    if (!request.body_ok) {
      reply(http::Response::Error(400, "oh no"));
      return;
    }
    std::string id = NewObjectID();
    auto bytes = std::make_shared<const std::string>(std::move(request.body));
    log->PutObjectAsync(id, std::move(bytes), [id, reply = std::move(reply)](Status stored) {
      if (!stored) return reply(http::Response::Error(500, stored.error().message()));
      http::Response response;
      response.body = id;
      reply(std::move(response));
    });
  });
}

}  // namespace

void RegisterObjectRoutes(http::Router& router, std::shared_ptr<ObjectStore> store,
                          std::shared_ptr<SharedLog> log) {
  if (log) return RegisterSharedObjectRoutes(router, std::move(log));
  router.Handle("GET /obj/{oid}", [store](http::Request& request, http::Reply reply) {
    Result<ObjectBytes> bytes = store->Get(request.PathValue("oid"));
    http::Response response;
    if (!bytes) {
      response.status = 404;
    } else {
      // Shared, not copied: the reply keeps the bytes alive while it is
      // written, even if a collection removes the object meanwhile.
      response.shared_body = std::move(*bytes);
      // Uploaded bytes are served on the dashboard's origin: a page among
      // them must not run as the dashboard (stored script), whatever its
      // sniffed type.
      response.SetHeader("Content-Security-Policy", "sandbox");
      response.SetHeader("X-Content-Type-Options", "nosniff");
    }
    reply(std::move(response));
  });
  router.Handle("POST /obj", [store](http::Request& request, http::Reply reply) {
    if (!request.body_ok) {
      reply(http::Response::Error(400, "oh no"));
      return;
    }
    store->PutAsync(std::move(request.body), [reply = std::move(reply)](Result<std::string> id) {
      if (!id) return reply(http::Response::Error(500, id.error().message()));
      http::Response response;
      response.body = std::move(*id);
      reply(std::move(response));
    });
  });
}

}  // namespace vesk::server
