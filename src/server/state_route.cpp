#include "server/state_route.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/sniff.h"
#include "server/task_pool.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

// One reply's copy of the slots and how far its encoding has come.
class StateStream : public std::enable_shared_from_this<StateStream> {
 public:
  StateStream(std::vector<vornax::PostRef> slots, std::weak_ptr<TaskPool> pool)
      : slots_(std::move(slots)), pool_(std::move(pool)) {}

  // Appends the encoding from where it stands until `out` holds a piece or
  // the array is closed; true once it is. Slots already encoded are let go,
  // so that posts the ring has since overwritten are freed as the reply goes.
  bool Encode(std::string& out) {
    if (slots_.empty()) {
      out += "[]";
      return true;
    }
    if (next_ == 0) out += "[\n";
    while (next_ < slots_.size() && out.size() < kStatePiece) {
      vornax::PostRef& slot = slots_[next_++];
      out += "  ";
      out += slot ? vornax::MarshalIndent(*slot, "  ") : "null";
      out += next_ < slots_.size() ? ",\n" : "\n";
      slot.reset();
    }
    if (next_ < slots_.size()) return false;
    out += "]";
    return true;
  }

  // On the connection's I/O thread: sends the first piece, then the rest.
  void Start(std::shared_ptr<http::BodyWriter> out, std::string first) {
    out_ = std::move(out);
    if (out_->Write(std::move(first))) WhenSent();
  }

 private:
  // Encodes the next piece once the connection has sent the last one.
  void WhenSent() {
    out_->OnDrained([self = shared_from_this()](bool open) {
      if (!open) return;
      if (auto pool = self->pool_.lock()) pool->Post([self] { self->Next(); });
    });
  }

  // On a pool thread.
  void Next() {
    std::string piece;
    piece.reserve(kStatePiece + 4096);
    bool done = Encode(piece);
    if (!out_->Write(std::move(piece))) return;
    if (done) return out_->Finish();
    WhenSent();
  }

  std::vector<vornax::PostRef> slots_;
  size_t next_ = 0;
  std::weak_ptr<TaskPool> pool_;
  std::shared_ptr<http::BodyWriter> out_;
};

// On a pool thread: the reply whole when it fits in one piece, else its
// first piece and a stream for the rest.
void State(const ringBlackboard& ring, std::weak_ptr<TaskPool> pool, http::Reply& reply) {
  auto stream = std::make_shared<StateStream>(ring.Snapshot(), std::move(pool));
  std::string first;
  bool done = stream->Encode(first);
  http::Response ok;
  ok.SetHeader("Content-Type", std::string(http::DetectContentType(std::string_view(first).substr(
                                   0, std::min(first.size(), http::kSniffLen)))));
  if (done) {
    ok.body = std::move(first);
    return reply(std::move(ok));
  }
  ok.stream = [stream, first = std::move(first)](std::shared_ptr<http::BodyWriter> out) mutable {
    stream->Start(std::move(out), std::move(first));
  };
  reply(std::move(ok));
}

}  // namespace

http::Handler StateHandler(std::shared_ptr<ringBlackboard> ring) {
  // Encoding is short work per piece: a thread for every other core at most
  // keeps a large /state from starving the ring worker and the I/O threads.
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  auto pool = std::make_shared<TaskPool>(threads);
  return [ring = std::move(ring), pool](http::Request&, http::Reply reply) {
    pool->Post([ring, weak = std::weak_ptr<TaskPool>(pool), reply = std::move(reply)]() mutable {
      State(*ring, std::move(weak), reply);
    });
  };
}

}  // namespace vesk::server
