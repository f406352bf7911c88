// The blackboard operations the tools and resources are made of, each a few
// requests of the HTTP API sent through a Board, and the JSON view of a post
// that the tools give an MCP client.
//
// A payload in that view (a post's data or metadata) is
//   null                                  absent
//   {"text": "...", "size": n}            held bytes that are UTF-8 text
//   {"base64": "...", "size": n}          held bytes that are not
//   {"locator": "http://...", "size": n}  larger than the inline limit: fetch it there
//   {"locator": "...", "error": "..."}    a locator the board cannot resolve
// Payloads stored as objects are fetched from the board's own object store
// (the path /obj/<id> of their locator), never from another host.
//
// Threads: every operation may start on any thread; its callback runs exactly
// once, on whichever thread the board answered on.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mcp/board.h"
#include "vornax/codec.h"
#include "vornax/post.h"

namespace vesk::mcp {

template <class T>
using Done = std::function<void(Result<T>)>;

// GET /len.
void Len(const BoardPtr& board, Done<int64_t> done);

// GET /read/<idx>: the post, or the server's reason ("out of bounds", ...).
void ReadPost(const BoardPtr& board, int64_t idx, Done<vornax::PostRef> done);

struct PostsQuery {
  int64_t from = 0;
  int64_t limit = 100;
  std::vector<std::string> tags;
  double wait_seconds = 0;
};
// GET /posts: the batch, or an error for any reply that is none.
void Posts(const BoardPtr& board, const PostsQuery& q, Done<vornax::PostBatchRecord> done);

// What a client asks to post; payloads already decoded to bytes.
struct Draft {
  std::string source;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<uint32_t>> replying_to;
  std::optional<std::string> data;
  std::optional<std::string> metadata;
};

struct Written {
  std::optional<int64_t> index;  // unknown when the post could not be found again
  std::optional<std::string> data_locator;
  std::optional<std::string> metadata_locator;
};
// Writes a post as the HTTP transporter does: each non-empty payload uploaded
// to POST /obj and replaced by its locator, then POST /write (201 is success:
// "write failed: <status> (<body>)" otherwise). The write's reply carries no
// index, so the post is then looked for among the posts written since the
// length read before the write: the first one equal to it in every field.
void WritePost(const BoardPtr& board, Draft draft, Done<Written> done);

// GET /metrics?name=latest: the latest sample, or null before the first.
void LatestMetrics(const BoardPtr& board, Done<boost::json::value> done);

// The full index of a post in a batch that starts at or after `oldest` (the
// post itself keeps only the low 32 bits).
int64_t FullIndex(const vornax::Post& post, int64_t oldest);

// The view of `post` (index `idx`) with its payloads resolved within
// `max_inline` bytes each (see above).
void ViewPost(const BoardPtr& board, vornax::PostRef post, int64_t idx, int64_t max_inline,
              Done<boost::json::object> done);

// ViewPost of each post in turn; the views in the same order.
void ViewPosts(const BoardPtr& board, std::vector<std::pair<vornax::PostRef, int64_t>> posts,
               int64_t max_inline, Done<boost::json::array> done);

// "a&b" style escaping of one query value.
std::string QueryEscape(std::string_view s);

}  // namespace vesk::mcp
