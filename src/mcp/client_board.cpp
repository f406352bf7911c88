// ClientBoard: the blackboard's HTTP API through an HTTP transporter, for
// `vesk mcp`, a process of its own beside the server.
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "mcp/board.h"

namespace vesk::mcp {
namespace {

class ClientBoard final : public Board {
 public:
  ClientBoard(vornax::HTTPTransporterPtr transporter, std::string addr)
      : transporter_(std::move(transporter)), addr_(std::move(addr)) {}

  void Fetch(BoardRequest request, std::function<void(Result<BoardReply>)> done) override {
    // A thread per request: a long poll must not hold up the others.
    std::thread([t = transporter_, addr = addr_, request = std::move(request),
                 done = std::move(done)]() mutable {
      done(Send(*t, addr, std::move(request)));
    }).detach();
  }

  std::string Addr() const override { return addr_; }

 private:
  static Result<BoardReply> Send(vornax::HTTPTransporter& t, const std::string& addr,
                                 BoardRequest request) {
    vornax::HttpRequest r;
    r.method = request.method;
    // An https:// address as it is; a bare one over plain HTTP.
    const bool tls = addr.rfind("https://", 0) == 0;
    r.url = (tls ? addr : "http://" + addr) + request.target;
    if (!request.content_type.empty()) r.headers.push_back({"Content-Type", request.content_type});
    r.body = std::move(request.body);
    if (request.wait_seconds > 0) {
      // The reply is due only once the wait is over: give the silence time-out that much more.
      auto silence = vornax::GetClientTimeouts().silence;
      if (silence.count() > 0) {
        r.silence_timeout =
            silence + std::chrono::milliseconds(static_cast<int64_t>(request.wait_seconds * 1000));
      }
    }
    Result<vornax::HttpResponse> got = t.Do(r);
    if (!got) return got.error();
    BoardReply reply;
    reply.status = got->status;
    reply.content_type = std::string(got->Header("Content-Type"));
    reply.location = std::string(got->Header("Location"));
    reply.length = static_cast<int64_t>(got->body.size());
    if (request.method == "HEAD") {
      std::string_view len = got->Header("Content-Length");
      int64_t n = -1;
      if (std::from_chars(len.data(), len.data() + len.size(), n).ec != std::errc()) n = -1;
      reply.length = n;
    }
    reply.body = std::make_shared<const std::string>(std::move(got->body));
    return reply;
  }

  vornax::HTTPTransporterPtr transporter_;
  std::string addr_;
};

}  // namespace

std::shared_ptr<Board> NewClientBoard(vornax::HTTPTransporterPtr transporter, std::string addr) {
  return std::make_shared<ClientBoard>(std::move(transporter), std::move(addr));
}

}  // namespace vesk::mcp
