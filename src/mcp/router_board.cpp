// RouterBoard: the server's routes called in-process through its router.
#include <utility>

#include "mcp/board.h"

namespace vesk::mcp {
namespace {

// Serves each BoardRequest by building an http::Request and handing it to the router in-process,
// so the tools go through the same routes as HTTP clients.
class RouterBoard final : public Board {
 public:
  RouterBoard(std::weak_ptr<const http::Router> router, std::string addr)
      : router_(std::move(router)), addr_(std::move(addr)) {}

  void Fetch(BoardRequest request, std::function<void(Result<BoardReply>)> done) override {
    // The router is held weakly, so a board that outlives it fails each fetch with an error
    // instead of calling into a destroyed router.
    auto router = router_.lock();
    if (!router) return done(Error("the blackboard is shutting down"));
    // The router may keep the request until it replies (a long poll).
    auto req = std::make_shared<http::Request>();
    req->method = std::move(request.method);
    req->target = std::move(request.target);
    if (!request.content_type.empty()) {
      req->headers.push_back({"Content-Type", std::move(request.content_type)});
    }
    req->body = std::move(request.body);
    const bool head = req->method == "HEAD";
    router->Serve(*req, [req, head, done = std::move(done)](http::Response r) {
      if (r.stream) return done(Error("unexpected streamed reply"));
      BoardReply reply;
      // A status of 0 from the route is read as 200.
      reply.status = r.status == 0 ? 200 : r.status;
      reply.content_type = std::string(r.GetHeader("Content-Type"));
      reply.location = std::string(r.GetHeader("Location"));
      // The length counts both body parts. A HEAD reply therefore still reports the object's size,
      // even though its body is returned empty.
      reply.length = static_cast<int64_t>(r.body.size() + r.TailBody().size());
      if (head) {
        reply.body = std::make_shared<const std::string>();
      } else if (r.body.empty() && r.shared_body) {
        reply.body = std::move(r.shared_body);  // an object's bytes: no copy
      } else {
        r.body.append(r.TailBody());
        reply.body = std::make_shared<const std::string>(std::move(r.body));
      }
      done(std::move(reply));
    });
  }

  std::string Addr() const override { return addr_; }

 private:
  std::weak_ptr<const http::Router> router_;
  std::string addr_;
};

}  // namespace

std::shared_ptr<Board> NewRouterBoard(std::weak_ptr<const http::Router> router, std::string addr) {
  return std::make_shared<RouterBoard>(std::move(router), std::move(addr));
}

}  // namespace vesk::mcp
