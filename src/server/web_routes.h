// The routes that serve people with a browser:
//   "GET /static/{file...}"  the static file set (see file_server.h);
//   "GET /doc/vesk"          the about page;
//   "GET /doc/vornax"        the protocol page;
//   "GET /server"            the dashboard;
//   "GET /"                  every other GET path: 302 to /server, with a
//                            short HTML link as the body of a GET (none for
//                            HEAD), content type text/html; charset=utf-8.
// Handlers answer at once on the calling thread and share only read-only
// data, so they run on any number of threads at once.
#pragma once

#include "http/router.h"

namespace vesk::server {

// Registers the five routes above on `router`.
void RegisterWebRoutes(http::Router& router);

// The handlers one by one, for an assembly that registers routes in its own
// order.
http::Handler StaticFilesHandler();  // reads the path value "file"
http::Handler PageHandler(std::string_view name);
http::Handler RedirectToDashboardHandler();

}  // namespace vesk::server
