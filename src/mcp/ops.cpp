/*
 * Builds blackboard operations out of requests sent through a Board, each finishing through a
 * callback rather than a return value. Most send one request and turn a non-200 status into an
 * error with ReplyError, which takes the first line of the reply body. WritePost chains Len, two
 * uploads and the write, then a FindPost search when the reply names no index. ViewPost resolves a
 * post's two payloads one after the other, and ViewPosts runs ViewPost over a list serially
 * through shared state that its callbacks keep alive. Order comes from nesting: each step starts
 * only inside the previous step's callback.
 */
#include "mcp/ops.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace vesk::mcp {
namespace json = boost::json;
namespace {

// A request with only a target set; the method is left at BoardRequest's default.
BoardRequest Get(std::string target) {
  BoardRequest r;
  r.target = std::move(target);
  return r;
}

// The reply's body as an error text: its first line, or the status.
Error ReplyError(const BoardReply& r) {
  std::string_view b = *r.body;
  // With no newline, find gives npos and substr keeps the whole body. An empty first line, as in a
  // body starting with "\n", falls back to a text naming the status.
  b = b.substr(0, b.find('\n'));
  if (b.empty()) return Errorf("the blackboard answered {}", r.status);
  return Error(std::string(b));
}

// Walks the string one decoded character at a time. Any sequence DecodeUtf8 rejects makes the
// whole payload non-text, and an empty string counts as text.
bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    std::optional<text::Utf8Char> c = text::DecodeUtf8(s, i);
    if (!c) return false;
    i += c->len;
  }
  return true;
}

// Text payloads are shown as they are and others base64-encoded. The size is the raw byte count
// either way, not the length of the encoded form.
json::object Inline(const std::string& bytes) {
  json::object o;
  if (IsUtf8(bytes)) {
    o["text"] = bytes;
  } else {
    o["base64"] = text::EncodeBase64(bytes);
  }
  o["size"] = static_cast<int64_t>(bytes.size());
  return o;
}

// The object id of a locator "http://<host>/obj/<id>", or "".
std::string ObjectId(std::string_view locator) {
  constexpr std::string_view kScheme = "http://";
  if (locator.substr(0, kScheme.size()) != kScheme) return "";
  std::string_view rest = locator.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view path = rest.substr(slash);
  constexpr std::string_view kObj = "/obj/";
  if (path.substr(0, kObj.size()) != kObj) return "";
  std::string_view id = path.substr(kObj.size());
  if (id.empty() || id.size() > 64) return "";
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
  }
  return std::string(id);
}

// A payload field as the post holds it (absent, bytes, or a locator) resolved.
void ViewPayload(const BoardPtr& board, const vesk::Bytes& field, int64_t max_inline,
                 Done<json::value> done) {
  // Every branch calls done exactly once, either directly or from the last fetch's callback.
  if (!field) return done(json::value(nullptr));
  const std::string& held = *field;
  std::string id = ObjectId(held);
  if (id.empty()) {
    // Bytes written straight into the post, not through the object store.
    if (static_cast<int64_t>(held.size()) <= max_inline) return done(json::value(Inline(held)));
    json::object o;
    o["size"] = static_cast<int64_t>(held.size());
    o["error"] = "held in the post itself and larger than mcp.max-text-bytes";
    return done(json::value(std::move(o)));
  }
  // The locator is captured by copy so that it outlives this call for the asynchronous callbacks.
  auto fail = [held](std::string why) {
    json::object o;
    o["locator"] = held;
    o["error"] = std::move(why);
    return json::value(std::move(o));
  };
  // A HEAD request first learns the object's length, so an object too large to show inline is
  // never moved into a reply body here.
  BoardRequest head;
  head.method = "HEAD";
  head.target = "/obj/" + id;
  board->Fetch(std::move(head), [board, id, held, max_inline, fail,
                                 done = std::move(done)](Result<BoardReply> r) mutable {
    if (!r) return done(fail(r.error().message()));
    if (r->status != 200)
      return done(fail(r->status == 404 ? "not found" : ReplyError(*r).message()));
    // A negative length means the size is unknown. The view then gives the locator without a size,
    // for the client to fetch the bytes itself.
    if (r->length > max_inline || r->length < 0) {
      json::object o;
      o["locator"] = held;
      if (r->length >= 0) o["size"] = r->length;
      return done(json::value(std::move(o)));
    }
    BoardRequest get;
    get.target = "/obj/" + id;
    board->Fetch(std::move(get),
                 [held, max_inline, fail, done = std::move(done)](Result<BoardReply> r) {
                   if (!r) return done(fail(r.error().message()));
                   if (r->status != 200) return done(fail(ReplyError(*r).message()));
                   // The size is checked again on the body actually received, rather than relying
                   // on the HEAD length alone.
                   if (static_cast<int64_t>(r->body->size()) > max_inline) {
                     json::object o;
                     o["locator"] = held;
                     o["size"] = static_cast<int64_t>(r->body->size());
                     return done(json::value(std::move(o)));
                   }
                   done(json::value(Inline(*r->body)));
                 });
  });
}

// An absent list becomes JSON null rather than an empty array, so a client can tell "no tags" from
// "empty tags".
json::value TagsValue(const vesk::TagList& tags) {
  if (!tags) return nullptr;
  json::array a;
  for (const std::string& t : *tags) a.emplace_back(t);
  return a;
}

json::value RepliesValue(const vesk::IndexList& replies) {
  if (!replies) return nullptr;
  json::array a;
  for (uint32_t i : *replies) a.emplace_back(static_cast<int64_t>(i));
  return a;
}

}  // namespace

// Keeps the RFC 3986 unreserved characters and percent-encodes every other byte as two uppercase
// hex digits. For example, "a b/é" gives "a%20b%2F%C3%A9".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

void Len(const BoardPtr& board, Done<int64_t> done) {
  board->Fetch(Get("/len"), [done = std::move(done)](Result<BoardReply> r) {
    if (!r) return done(r.error());
    if (r->status != 200) return done(ReplyError(*r));
    Result<int64_t> n = vornax::ParseLength(*r->body);
    if (!n) return done(Wrap("reading the length", n.error()));
    done(*n);
  });
}

void ReadPost(const BoardPtr& board, int64_t idx, Done<vornax::PostRef> done) {
  board->Fetch(Get(fmt::format("/read/{}", idx)), [done = std::move(done)](Result<BoardReply> r) {
    if (!r) return done(r.error());
    if (r->status != 200) return done(ReplyError(*r));
    auto post = std::make_shared<vornax::Post>();
    if (Status s = vornax::UnmarshalPost(*r->body, *post); !s) return done(s.error());
    done(post);
  });
}

void Posts(const BoardPtr& board, const PostsQuery& q, Done<vornax::PostBatchRecord> done) {
  BoardRequest req;
  // The from and limit values go in as they are. Each tag becomes its own escaped tag= parameter;
  // for example, tags {"x y"} add "&tag=x%20y".
  req.target = fmt::format("/posts?from={}&limit={}", q.from, q.limit);
  for (const std::string& t : q.tags) req.target += "&tag=" + QueryEscape(t);
  // The wait is sent twice: in the query as seconds to three decimals (1.5 becomes wait=1.500),
  // and in wait_seconds for the Board. A value of zero or less sends no wait.
  if (q.wait_seconds > 0) req.target += fmt::format("&wait={:.3f}", q.wait_seconds);
  req.wait_seconds = q.wait_seconds;
  board->Fetch(std::move(req), [done = std::move(done)](Result<BoardReply> r) {
    if (!r) return done(r.error());
    if (r->status != 200) return done(ReplyError(*r));
    Result<vornax::PostBatchRecord> batch = vornax::UnmarshalBatch(*r->body);
    if (!batch) return done(batch.error());
    done(std::move(*batch));
  });
}

namespace {

// Uploads `bytes` (when non-empty) and gives its locator; an empty payload
// stays as it is.
void Upload(const BoardPtr& board, std::optional<std::string> bytes,
            Done<std::optional<std::string>> done) {
  // An absent or empty payload is passed through untouched, so it is neither uploaded nor given a
  // locator.
  if (!bytes || bytes->empty()) return done(std::move(bytes));
  BoardRequest req{"POST", "/obj", "application/octet-stream", std::move(*bytes)};
  board->Fetch(std::move(req),
               [addr = board->Addr(), done = std::move(done)](Result<BoardReply> r) {
                 if (!r) return done(r.error());
                 // Any 2xx status counts as stored. The reply body is taken as the new object's
                 // id, and the locator is built on the board's client-facing address.
                 if (r->status / 100 != 2) return done(Wrap("upload failed", ReplyError(*r)));
                 done(std::optional<std::string>("http://" + addr + "/obj/" + *r->body));
               });
}

// Accepts only a whole, non-empty run of decimal digits with nothing after it. For example, "42"
// passes but "42x" and "-1" do not; an overflow sets ec in from_chars and fails too.
bool ParseWhole(std::string_view text, int64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end && value >= 0;
}

// Index and timestamp are not compared, so a post matches whatever values the board gave those two
// fields.
bool SamePost(const vornax::Post& a, const vornax::Post& b) {
  return a.Source_ == b.Source_ && a.Tags_ == b.Tags_ && a.ReplyingTo_ == b.ReplyingTo_ &&
         a.Data_ == b.Data_ && a.Metadata_ == b.Metadata_ && a.Encryption_ == b.Encryption_;
}

// Looks for `post` from index `from` on, a few batches at most.
void FindPost(const BoardPtr& board, vornax::PostRef post, int64_t from, int rounds,
              Done<std::optional<int64_t>> done) {
  PostsQuery q;
  q.from = from;
  // At most `rounds` batches of up to 1000 posts each are read. With 5 rounds, that is up to 5000
  // posts from `from` on.
  q.limit = 1000;
  Posts(
      board, q,
      [board, post, rounds, done = std::move(done)](Result<vornax::PostBatchRecord> batch) mutable {
        if (!batch) return done(batch.error());
        for (const vornax::PostRef& p : batch->posts) {
          if (SamePost(*p, *post))
            return done(std::optional<int64_t>(FullIndex(*p, batch->oldest)));
        }
        // An empty batch ends the search. Otherwise it goes on from the batch's next position with
        // one round fewer.
        if (batch->posts.empty() || rounds <= 1) return done(std::optional<int64_t>());
        FindPost(board, post, batch->next, rounds - 1, std::move(done));
      });
}

}  // namespace

void WritePost(const BoardPtr& board, Draft draft, Done<Written> done) {
  Len(board, [board, draft = std::move(draft),
              done = std::move(done)](Result<int64_t> before) mutable {
    // The length read before anything is uploaded is where FindPost starts when the write's reply
    // names no index.
    if (!before) return done(before.error());
    // Taken out first: the callbacks below take the draft itself.
    std::optional<std::string> metadata = std::move(draft.metadata);
    std::optional<std::string> data = std::move(draft.data);
    Upload(board, std::move(metadata),
           [board, data = std::move(data), draft = std::move(draft), before = *before,
            done = std::move(done)](Result<std::optional<std::string>> meta) mutable {
             if (!meta) return done(meta.error());
             Upload(board, std::move(data),
                    [board, draft = std::move(draft), before, meta = std::move(*meta),
                     done = std::move(done)](Result<std::optional<std::string>> data) mutable {
                      if (!data) return done(data.error());
                      auto post = std::make_shared<vornax::Post>();
                      post->Source_ = std::move(draft.source);
                      post->Tags_ = std::move(draft.tags);
                      post->ReplyingTo_ = std::move(draft.replying_to);
                      // Draft has no encryption field, so every post written here is labelled
                      // "aes-gcm".
                      post->Encryption_ = "aes-gcm";
                      // An empty payload stays in the post as empty bytes, but no locator is
                      // reported for it in Written.
                      if (meta) post->Metadata_ = vesk::Bytes(*meta);
                      if (*data) post->Data_ = vesk::Bytes(**data);
                      Written w;
                      if (meta && !meta->empty()) w.metadata_locator = *meta;
                      if (*data && !(*data)->empty()) w.data_locator = **data;
                      BoardRequest req{"POST", "/write", "application/json",
                                       vornax::MarshalCompact(*post)};
                      board->Fetch(
                          std::move(req), [board, post, before, w = std::move(w),
                                           done = std::move(done)](Result<BoardReply> r) mutable {
                            if (!r) return done(r.error());
                            // Only 201 is success. Trailing newlines are trimmed from the body for
                            // the error text, giving for example "write failed: 400 (bad tags)".
                            if (r->status != 201) {
                              std::string body = *r->body;
                              while (!body.empty() && body.back() == '\n') body.pop_back();
                              return done(Errorf("write failed: {} ({})", r->status, body));
                            }
                            // The server says where it put the post; one that
                            // does not is searched for.
                            if (int64_t idx = 0; r->location.rfind("/read/", 0) == 0 &&
                                                 ParseWhole(r->location.substr(6), idx)) {
                              w.index = idx;
                              return done(std::move(w));
                            }
                            // Searches from the length read before the uploads, for at most five
                            // batches.
                            FindPost(board, post, before, 5,
                                     [w = std::move(w), done = std::move(done)](
                                         Result<std::optional<int64_t>> index) mutable {
                                       if (index)
                                         w.index = *index;  // written all the same when not found
                                       done(std::move(w));
                                     });
                          });
                    });
           });
  });
}

void LatestMetrics(const BoardPtr& board, Done<json::value> done) {
  board->Fetch(Get("/metrics?name=latest"), [done = std::move(done)](Result<BoardReply> r) {
    if (!r) return done(r.error());
    // A 503 is taken as "no sample yet" and gives null rather than an error.
    if (r->status == 503) return done(json::value(nullptr));
    if (r->status != 200) return done(ReplyError(*r));
    boost::system::error_code ec;
    json::value v = json::parse(*r->body, ec);
    if (ec) return done(Error("unreadable metrics: " + ec.message()));
    done(std::move(v));
  });
}

// Splices the post's low 32 bits onto the high bits of `oldest`, then adds 2^32 if the result
// lands below `oldest`. For example, oldest 0x1_FFFFFFF0 and low bits 0x5 give 0x1_00000005; that
// is below oldest, so the result is 0x2_00000005.
int64_t FullIndex(const vornax::Post& post, int64_t oldest) {
  const int64_t low = static_cast<int64_t>(post.Index_);
  int64_t idx = (oldest & ~int64_t{0xffffffff}) | low;
  if (idx < oldest) idx += int64_t{1} << 32;
  return idx;
}

void ViewPost(const BoardPtr& board, vornax::PostRef post, int64_t idx, int64_t max_inline,
              Done<json::object> done) {
  json::object v;
  v["index"] = idx;
  v["source"] = post->Source_;
  // A non-finite timestamp (NaN or infinity) is written as null, because JSON cannot hold it as a
  // number.
  if (std::isfinite(post->Timestamp_)) {
    v["timestamp"] = static_cast<double>(post->Timestamp_);
  } else {
    v["timestamp"] = nullptr;
  }
  v["replying_to"] = RepliesValue(post->ReplyingTo_);
  v["tags"] = TagsValue(post->Tags_);
  v["encryption"] = post->Encryption_;
  // Metadata is resolved before data, each within max_inline. The view is moved through both
  // callbacks, so done receives it with both fields set.
  ViewPayload(board, post->Metadata_, max_inline,
              [board, post, max_inline, v = std::move(v),
               done = std::move(done)](Result<json::value> meta) mutable {
                v["metadata"] = std::move(*meta);
                ViewPayload(
                    board, post->Data_, max_inline,
                    [v = std::move(v), done = std::move(done)](Result<json::value> data) mutable {
                      v["data"] = std::move(*data);
                      done(std::move(v));
                    });
              });
}

namespace {

// Shared by the chain of callbacks; the shared_ptr each callback holds keeps it alive until done
// has been called.
struct ViewsState {
  std::vector<std::pair<vornax::PostRef, int64_t>> posts;
  json::array views;
  size_t next = 0;
  int64_t max_inline = 0;
  Done<json::array> done;
};

// Views one post after the other.
void ViewNext(const BoardPtr& board, const std::shared_ptr<ViewsState>& st) {
  // Once every post is viewed, the collected array goes to done. An empty list calls done at once
  // with an empty array.
  if (st->next == st->posts.size()) return st->done(std::move(st->views));
  // The pair is copied and next is advanced before ViewPost is called, because its callback may
  // run before ViewPost returns.
  auto [post, idx] = st->posts[st->next++];
  ViewPost(board, post, idx, st->max_inline, [board, st](Result<json::object> v) {
    st->views.emplace_back(std::move(*v));
    // Recursing from the callback keeps the views in input order, with only one post's fetches in
    // flight at a time.
    ViewNext(board, st);
  });
}

}  // namespace

void ViewPosts(const BoardPtr& board, std::vector<std::pair<vornax::PostRef, int64_t>> posts,
               int64_t max_inline, Done<json::array> done) {
  auto st = std::make_shared<ViewsState>();
  st->posts = std::move(posts);
  st->max_inline = max_inline;
  st->done = std::move(done);
  ViewNext(board, st);
}

}  // namespace vesk::mcp
