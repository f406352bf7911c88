#include "server/web_routes.h"

#include <memory>
#include <string>

#include "http/file_server.h"
#include "server/pages.h"
#include "server/static/assets.h"

namespace vesk::server {

http::Handler StaticFilesHandler() {
  // One copy of the file set for all the handlers of the process.
  static const auto files = std::make_shared<const http::FileServer>(assets::StaticFiles());
  return [](http::Request& request, http::Reply reply) {
    reply(files->Serve(request, request.PathValue("file")));
  };
}

http::Handler PageHandler(std::string_view name) {
  return [name = std::string(name)](http::Request&, http::Reply reply) { reply(RenderPage(name)); };
}

http::Handler RedirectToDashboardHandler() {
  // A GET gets a short HTML link for clients that do not follow redirects.
  return [](http::Request& request, http::Reply reply) {
    reply(http::Response::Redirect(request.method, "/server", 302));
  };
}

void RegisterWebRoutes(http::Router& router) {
  router.Handle("GET /static/{file...}", StaticFilesHandler());
  router.Handle("GET /doc/vesk", PageHandler("vesk"));
  router.Handle("GET /doc/vornax", PageHandler("vornax"));
  router.Handle("GET /server", PageHandler("server"));
  router.Handle("GET /", RedirectToDashboardHandler());
}

}  // namespace vesk::server
