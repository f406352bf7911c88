#include "server/push_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "server/http_api.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;
constexpr double kMaxWaitSeconds = 60;
// No blackboard gets this far (a million posts a second for 146,000 years);
// anything beyond is a mistake, and would overflow the scans' arithmetic.
constexpr int64_t kMaxIndex = int64_t{1} << 62;
// How long a browser waits before it reconnects a dropped event stream.
constexpr int kRetryMs = 1000;

// An event stream's posts, one batch after the other on the worker thread:
// streams that follow the same posts share their encoding.
void AppendPost(const vornax::PostRef& post, std::string& out) {
  thread_local vornax::PostRef last;
  thread_local std::string encoded;
  if (post != last) {
    encoded.clear();
    vornax::AppendCompact(*post, encoded);
    last = post;
  }
  out += encoded;
}

bool ParseIndex(std::string_view text, int64_t& value) {
  return ParseDecimalInt64(text, value) && value >= 0;
}

// A number of seconds: decimal, a fraction allowed, not negative.
bool ParseSeconds(std::string_view text, double& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  return ec == std::errc() && ptr == end && std::isfinite(value) && value >= 0;
}

// Fills `q` from the request's query; the text of a 400 reply, or "".
std::string ParsePostsQuery(const http::Request& req, PostsQuery& q) {
  std::vector<std::string> from = req.QueryValues("from");
  if (from.empty()) return "missing from";
  if (!ParseIndex(from[0], q.from)) {
    return fmt::format("invalid from \"{}\": want a whole number of at least 0", from[0]);
  }
  if (q.from > kMaxIndex) {
    return fmt::format("invalid from \"{}\": want a post index of at most {}", from[0], kMaxIndex);
  }
  q.limit = kDefaultLimit;
  if (std::vector<std::string> limit = req.QueryValues("limit"); !limit.empty()) {
    if (!ParseDecimalInt64(limit[0], q.limit) || q.limit < 1) {
      return fmt::format("invalid limit \"{}\": want a whole number of at least 1", limit[0]);
    }
    q.limit = std::min(q.limit, kMaxLimit);
  }
  if (std::vector<std::string> wait = req.QueryValues("wait"); !wait.empty()) {
    double seconds = 0;
    if (!ParseSeconds(wait[0], seconds)) {
      return fmt::format("invalid wait \"{}\": want a number of seconds of at least 0", wait[0]);
    }
    seconds = std::min(seconds, kMaxWaitSeconds);
    q.wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
  q.tags = req.QueryValues("tag");
  return "";
}

std::string EncodeBatch(const PostsBatch& batch, const std::string& board) {
  std::string b;
  b.reserve(64 + batch.posts.size() * 256);
  fmt::format_to(std::back_inserter(b), "{{\"oldest\":{},\"next\":{},\"posts\":[", batch.oldest,
                 batch.next);
  for (size_t i = 0; i < batch.posts.size(); ++i) {
    if (i > 0) b += ',';
    vornax::AppendCompact(*batch.posts[i], b);
  }
  b += "]";
  if (!board.empty()) {
    b += ",\"board\":";
    vornax::AppendJsonString(board, b);
  }
  b += "}\n";
  return b;
}

// The reply to a batch read; readers woken by the same write share its body.
http::Response BatchResponse(const PostsBatch& batch, const std::string& board) {
  if (!batch.encoded) {
    batch.encoded = std::make_shared<const std::string>(EncodeBatch(batch, board));
  }
  http::Response ok;
  ok.SetHeader("Content-Type", "application/json");
  ok.shared_body = batch.encoded;
  return ok;
}

void Posts(ringBlackboard& ring, const std::shared_ptr<const std::string>& board,
           http::Request& req, http::Reply reply) {
  auto request = std::make_shared<PostsRequest>();
  if (std::string bad = ParsePostsQuery(req, request->query); !bad.empty()) {
    return reply(http::Response::Error(400, bad));
  }
  // A reader that names another board learns at once that this one is new.
  if (std::string known = req.QueryValue("board"); !known.empty() && known != *board) {
    request->query.wait = {};
  }
  // A read that may wait is no reply to stay awake for.
  if (request->query.wait > std::chrono::steady_clock::duration::zero()) http::ReplyLater();
  request->reply = [board, reply = std::move(reply)](const PostsBatch& batch) {
    reply(BatchResponse(batch, *board));
  };
  ring.ServePosts(std::move(request));
}

// An event stream as the ring's follower: it turns each batch into events and
// asks the ring for more once its connection has sent them.
class EventStream final : public Follower, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(int64_t from, std::vector<std::string> tags, std::shared_ptr<http::BodyWriter> out,
              std::weak_ptr<ringBlackboard> ring)
      : Follower(from, std::move(tags)), out_(std::move(out)), ring_(std::move(ring)) {}

  bool Deliver(const FollowBatch& batch) override {
    std::string text;
    if (batch.gap_from >= 0) {
      fmt::format_to(std::back_inserter(text),
                     "event: gap\ndata: {{\"from\":{},\"oldest\":{}}}\n\n", batch.gap_from,
                     batch.oldest);
    }
    for (size_t k = 0; k < batch.posts.size(); ++k) {
      const vornax::PostRef& post = batch.posts[k];
      // The ring holds at most 2^63 posts; ids count in 64 bits, not the
      // post's own 32-bit index.
      const int64_t idx = k < batch.indices.size() ? batch.indices[k] : Index(*post, batch);
      fmt::format_to(std::back_inserter(text), "id: {}\ndata: ", idx);
      AppendPost(post, text);
      text += "\n\n";
    }
    if (!out_->Write(std::move(text))) return false;
    out_->OnDrained([ring = ring_, self = weak_from_this()](bool open) {
      auto r = ring.lock();
      auto s = self.lock();
      if (!r || !s) return;
      BlackboardOp op;
      op.op = OpResume;
      op.follower = std::move(s);
      op.resume_open = open;
      r->Send(std::move(op));
    });
    return true;
  }

  bool KeepAlive() override { return out_->Write(": keep-alive\n\n"); }

 private:
  // The full index of a post in a batch: the post keeps only its low 32 bits,
  // the batch lies within one ring's length of `oldest`.
  static int64_t Index(const vornax::Post& post, const FollowBatch& batch) {
    const int64_t low = static_cast<int64_t>(post.Index_);
    int64_t idx = (batch.oldest & ~int64_t{0xffffffff}) | low;
    if (idx < batch.oldest) idx += int64_t{1} << 32;
    return idx;
  }

  std::shared_ptr<http::BodyWriter> out_;
  std::weak_ptr<ringBlackboard> ring_;
};

void Events(const std::shared_ptr<ringBlackboard>& ring, http::Request& req, http::Reply reply) {
  int64_t from = -1;
  if (std::vector<std::string> values = req.QueryValues("from"); !values.empty()) {
    if (!ParseIndex(values[0], from)) {
      return reply(http::Response::Error(
          400, fmt::format("invalid from \"{}\": want a whole number of at least 0", values[0])));
    }
    if (from > kMaxIndex) {
      return reply(http::Response::Error(
          400, fmt::format("invalid from \"{}\": want a post index of at most {}", values[0],
                           kMaxIndex)));
    }
  }
  if (std::string_view last = req.GetHeader("Last-Event-ID"); !last.empty()) {
    // "-1" is the id a stream starting at post 0 gives before its first event.
    int64_t id = 0;
    if (last == "-1") {
      from = 0;
    } else if (!ParseIndex(last, id) || id >= kMaxIndex) {
      return reply(http::Response::Error(
          400, fmt::format("invalid Last-Event-ID \"{}\": want a post index", last)));
    } else {
      from = id + 1;
    }
  }
  // "From now on" is the length as this request is answered: a post written
  // once the reader has the stream's head is the reader's, whenever the worker
  // takes the follower on.
  if (from < 0) from = ring->Len();
  http::Response r;
  r.SetHeader("Content-Type", "text/event-stream");
  r.SetHeader("Cache-Control", "no-cache");
  r.stream = [weak = std::weak_ptr<ringBlackboard>(ring), from,
              tags = req.QueryValues("tag")](std::shared_ptr<http::BodyWriter> out) {
    auto ring = weak.lock();
    if (!ring) return out->Finish();
    // Where the stream starts, as the id of the post before it: a browser that
    // reconnects before the first event resumes here, not at "now".
    if (!out->Write(fmt::format("retry: {}\nid: {}\n\n", kRetryMs, from - 1))) return;
    BlackboardOp op;
    op.op = OpFollow;
    op.follower = std::make_shared<EventStream>(from, tags, std::move(out), weak);
    ring->Send(std::move(op));
  };
  reply(std::move(r));
}

}  // namespace

http::Handler PostsHandler(std::shared_ptr<ringBlackboard> ring, std::string board) {
  auto id = std::make_shared<const std::string>(std::move(board));
  return [ring, id](http::Request& req, http::Reply reply) {
    Posts(*ring, id, req, std::move(reply));
  };
}

http::Handler EventsHandler(std::shared_ptr<ringBlackboard> ring) {
  return [ring](http::Request& req, http::Reply reply) { Events(ring, req, std::move(reply)); };
}

}  // namespace vesk::server
