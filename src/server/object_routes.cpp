#include "server/object_routes.h"

#include <utility>

namespace vesk::server {

void RegisterObjectRoutes(http::Router& router, std::shared_ptr<ObjectStore> store) {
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
