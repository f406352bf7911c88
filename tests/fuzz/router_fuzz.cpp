// Feeds arbitrary methods and targets to the router with the server's route
// table. Every request must get exactly one reply of a known kind; redirects
// must point at clean paths that the router then takes without a redirect;
// 405 replies must list sorted methods; path cleaning must be idempotent.
// Input: the method, a newline, the target.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/sniff.h"

namespace {

using vesk::http::CleanPath;
using vesk::http::Reply;
using vesk::http::Request;
using vesk::http::Response;
using vesk::http::Router;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Builds the route table once and reuses it for every fuzz input. The router is held through a
// static pointer and is never deleted.
const http::Router& ServerRoutes() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    for (const char* p : {"GET /static/{file...}", "GET /read/{idx}", "POST /write", "GET /len",
                          "GET /obj/{oid}", "POST /obj", "GET /doc/vesk", "GET /doc/vornax",
                          "GET /state", "GET /metrics", "GET /server", "GET /"}) {
      std::string name = p;
      // Each handler answers with its own pattern plus one name=value line per path value, so its
      // reply body is never empty; case 200 below checks this.
      r->Handle(p, [name](http::Request& req, http::Reply reply) {
        http::Response out;
        out.body = name;
        for (const auto& [k, v] : req.path_values) out.body += "\n" + k + "=" + v;
        reply(std::move(out));
      });
    }
    return r;
  }();
  return *router;
}

// Runs one request and aborts unless the router called the reply callback exactly once. Every
// route here replies before returning.
http::Response Serve(std::string_view method, std::string_view target) {
  http::Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  int replies = 0;
  http::Response out;
  ServerRoutes().Serve(req, [&](http::Response r) {
    ++replies;
    out = std::move(r);
  });
  Check(replies == 1);
  return out;
}

// Whatever the input, the cleaned path must start with a slash, clean to itself again, and hold no
// empty, dot or dot-dot segments.
void CheckCleanPath(std::string_view p) {
  std::string clean = http::CleanPath(p);
  Check(!clean.empty() && clean[0] == '/');
  Check(http::CleanPath(clean) == clean);
  Check(clean.find("//") == std::string::npos);
  Check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  // Without a newline, the whole input is the target and the method defaults to GET. The input
  // "PUT\n/a" gives method PUT and target /a.
  std::string_view method = nl == std::string_view::npos ? "GET" : in.substr(0, nl);
  std::string_view target = nl == std::string_view::npos ? in : in.substr(nl + 1);

  CheckCleanPath(target);
  // Sniffing runs on the raw bytes only to exercise it; its result is ignored.
  vesk::http::DetectContentType(in);

  http::Response r = Serve(method, target);
  switch (r.status) {
    case 200:
      Check(!r.body.empty());
      break;
    case 301: {
      std::string location(r.GetHeader("Location"));
      Check(!location.empty() && location[0] == '/');
      // Location must be printable ASCII with no spaces, so any other byte must have been
      // percent-escaped.
      for (unsigned char c : location) Check(c > 0x20 && c < 0x7f);
      // Only the part before the query must be clean; the query is kept as sent.
      std::string_view path = std::string_view(location).substr(0, location.find('?'));
      Check(http::CleanPath(path) == path);
      // Following the redirect never redirects again.
      Check(Serve(method, location).status != 301);
      break;
    }
    case 400:
    case 404:
      Check(r.body.back() == '\n');
      break;
    case 405: {
      std::string allow(r.GetHeader("Allow"));
      Check(!allow.empty());
      Check(allow.find("GET") != std::string::npos && allow.find("HEAD") != std::string::npos);
      std::string prev;
      // Splits Allow on ", " and requires each method to sort strictly after the previous one,
      // which also rules out repeats. "GET, HEAD, POST" passes.
      for (size_t at = 0; at <= allow.size();) {
        size_t comma = allow.find(", ", at);
        std::string m =
            allow.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        Check(prev < m);
        prev = m;
        if (comma == std::string::npos) break;
        at = comma + 2;
      }
      Check(r.body == "Method Not Allowed\n");
      break;
    }
    default:
      std::abort();
  }
  return 0;
}
