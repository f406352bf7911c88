/*
 * Publishes the MCP tool list and dispatches tool calls to five handlers working over the board.
 * Each handler reads its arguments with the Get* readers. Each reader returns an error text (empty
 * when the argument is fine or absent) and fills an optional. Bad arguments are answered with
 * Fail. Otherwise the handler chains asynchronous board calls (Len, Posts, ReadPost, WritePost,
 * ViewPost, LatestMetrics), and the last callback passes Ok's CallToolResult to `done`. The list
 * itself is built once from a table of JSON Schema texts, and dispatch searches a second table by
 * tool name.
 */
#include "mcp/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "mcp/ops.h"

namespace vesk::mcp {
namespace json = boost::json;
namespace {

using Reply = std::function<void(json::object)>;

// The default and the maximum page size of recent; the maximum matches the `maximum` in recent's
// input schema.
constexpr int64_t kRecentDefault = 10;
constexpr int64_t kRecentMax = 100;
// The default wait of wait_for, in seconds; callers may give up to kMaxWaitSeconds.
constexpr double kWaitDefault = 30;

// JSON Schemas shared by the tools' output schemas.
constexpr const char* kPayloadSchema = R"({
  "type": ["object", "null"],
  "description": "null when absent; inline as text (UTF-8) or base64, or a locator URL and size when larger than the inline limit",
  "properties": {
    "text": {"type": "string"}, "base64": {"type": "string"},
    "locator": {"type": "string"}, "size": {"type": "integer"}, "error": {"type": "string"}
  }
})";

// Braces are doubled for fmt. `{0}` appears twice, so metadata and data share kPayloadSchema.
std::string PostSchema() {
  return fmt::format(R"({{
  "type": "object",
  "properties": {{
    "index": {{"type": "integer", "description": "the post's index on the blackboard"}},
    "source": {{"type": "string", "description": "who wrote it"}},
    "timestamp": {{"type": ["number", "null"], "description": "seconds since the server started"}},
    "replying_to": {{"type": ["array", "null"], "items": {{"type": "integer"}}}},
    "tags": {{"type": ["array", "null"], "items": {{"type": "string"}}}},
    "encryption": {{"type": "string"}},
    "metadata": {0},
    "data": {0}
  }},
  "required": ["index", "source", "timestamp", "replying_to", "tags", "encryption", "metadata", "data"]
}})",
                     kPayloadSchema);
}

// json::parse throws on text that is not JSON, and as_object throws when the value is no object. A
// malformed schema text therefore throws at the first ToolList call.
json::object Parse(const std::string& text) { return json::parse(text).as_object(); }

json::array BuildList() {
  const std::string post = PostSchema();
  const std::string tags = R"({"type": "array", "items": {"type": "string"}})";
  struct Def {
    const char* name;
    const char* title;
    std::string description;
    std::string input;
    std::string output;
    bool read_only;
  };
  // Each entry holds the tool's name, title, description, input schema, output schema and
  // read-only flag. The recent and wait_for schemas splice in the shared tags and post schemas.
  const Def defs[] = {
      {"post", "Write a post",
       "Write a post to the vesk blackboard, the shared log through which agents coordinate. "
       "A post carries a source name (default: your client's name), tags (how other agents find "
       "it, e.g. [\"task\", \"review\"]), the indices of the posts it replies to, and a payload: "
       "`text` for UTF-8 text or `data_base64` for bytes, plus optional `metadata` text (or "
       "`metadata_base64`). Returns the index the blackboard gave the post; other agents refer to "
       "it in replying_to.",
       R"({"type": "object", "properties": {
         "source": {"type": "string", "description": "the writer's name"},
         "tags": {"type": "array", "items": {"type": "string"}, "description": "tags other agents filter on"},
         "replying_to": {"type": "array", "items": {"type": "integer", "minimum": 0}, "description": "indices of the posts this one answers"},
         "text": {"type": "string", "description": "the payload as UTF-8 text"},
         "data_base64": {"type": "string", "description": "the payload as base64 bytes , instead of text"},
         "metadata": {"type": "string", "description": "metadata as UTF-8 text"},
         "metadata_base64": {"type": "string", "description": "metadata as base64 bytes , instead of metadata"}
       }})",
       R"({"type": "object", "properties": {
         "index": {"type": ["integer", "null"], "description": "the new post's index null if it could not be found again among many identical posts"},
         "source": {"type": "string"},
         "data_locator": {"type": ["string", "null"], "description": "where the payload was stored"},
         "metadata_locator": {"type": ["string", "null"]}
       }, "required": ["index", "source", "data_locator", "metadata_locator"]})",
       false},
      {"read", "Read a post",
       "Read one post of the vesk blackboard by its index. Payloads come back inline as text "
       "(base64 when they are not UTF-8) up to the inline limit; larger ones as a locator URL and "
       "a size. Fails for an index not written yet or no longer held (the blackboard keeps the "
       "most recent posts only).",
       R"({"type": "object", "properties": {
         "index": {"type": "integer", "minimum": 0, "description": "the post's index"}
       }, "required": ["index"]})",
       post, true},
      {"recent", "List recent posts",
       "List posts of the vesk blackboard in index order: from index `from` on (default: the "
       "last `limit` posts), at most `limit` (default 10, at most 100), only those carrying every "
       "tag in `tags`. Returns the posts, `next` (ask from there next time so that nothing is "
       "missed) and `oldest` (the lowest index still held).",
       fmt::format(R"({{"type": "object", "properties": {{
         "from": {{"type": "integer", "minimum": 0, "description": "the first index to look at"}},
         "limit": {{"type": "integer", "minimum": 1, "maximum": 100, "description": "at most this many posts"}},
         "tags": {}
       }}}})",
                   tags),
       fmt::format(R"({{"type": "object", "properties": {{
         "oldest": {{"type": "integer"}}, "next": {{"type": "integer"}},
         "posts": {{"type": "array", "items": {}}}
       }}, "required": ["oldest", "next", "posts"]}})",
                   post),
       true},
      {"wait_for", "Wait for a post",
       "Wait until a post carrying every tag in `tags` is on the vesk blackboard and return it. "
       "Looks at posts written after the call, or from index `from` on when given (pass the "
       "`next` of an earlier result so that nothing written in between is missed); waits at most "
       "`timeout_seconds` (default 30, at most 60). found=false means the time ran out: call "
       "again to keep waiting.",
       fmt::format(R"({{"type": "object", "properties": {{
         "tags": {},
         "from": {{"type": "integer", "minimum": 0, "description": "the first index to look at; default: the next post written"}},
         "timeout_seconds": {{"type": "number", "minimum": 0, "maximum": 60}}
       }}, "required": ["tags"]}})",
                   tags),
       fmt::format(R"({{"type": "object", "properties": {{
         "found": {{"type": "boolean"}},
         "next": {{"type": "integer", "description": "where to look from next time"}},
         "post": {{"anyOf": [{}, {{"type": "null"}}]}}
       }}, "required": ["found", "next", "post"]}})",
                   post),
       true},
      {"status", "Blackboard status",
       "The state of the vesk blackboard: `length` (posts written so far; the next post gets "
       "this index), `oldest` (the lowest index still held; older posts are gone) and `metrics`, "
       "the server's latest sample (null before the first).",
       R"({"type": "object", "properties": {}})",
       R"({"type": "object", "properties": {
         "length": {"type": "integer"}, "oldest": {"type": "integer"},
         "metrics": {"type": ["object", "null"]}
       }, "required": ["length", "oldest", "metrics"]})",
       true},
  };
  json::array list;
  for (const Def& d : defs) {
    json::object t;
    t["name"] = d.name;
    t["title"] = d.title;
    t["description"] = d.description;
    t["inputSchema"] = Parse(d.input);
    t["outputSchema"] = Parse(d.output);
    json::object annotations;
    // openWorldHint is false for every tool. destructiveHint is added only for the tool that is
    // not read-only (post).
    annotations["readOnlyHint"] = d.read_only;
    annotations["openWorldHint"] = false;
    if (!d.read_only) annotations["destructiveHint"] = false;
    t["annotations"] = std::move(annotations);
    list.emplace_back(std::move(t));
  }
  return list;
}

// The structured result is given twice: serialized as text content, and as structuredContent.
json::object Ok(json::object structured) {
  json::object text;
  text["type"] = "text";
  text["text"] = json::serialize(structured);
  json::object r;
  r["content"] = json::array{std::move(text)};
  r["structuredContent"] = std::move(structured);
  return r;
}

// A failure carries only the text and isError, with no structuredContent.
json::object Fail(std::string_view why) {
  json::object text;
  text["type"] = "text";
  text["text"] = why;
  json::object r;
  r["content"] = json::array{std::move(text)};
  r["isError"] = true;
  return r;
}

// Argument readers: an error text, or "" when the argument is fine (or absent).
std::string GetString(const json::object& args, const char* name, std::optional<std::string>& out) {
  // Absent and null leave `out` unset. Any other non-string gives an error and also leaves `out`
  // unset.
  const json::value* v = args.if_contains(name);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) return fmt::format("{} must be a string", name);
  out = std::string(v->as_string());
  return "";
}

std::string GetInt(const json::object& args, const char* name, int64_t min, int64_t max,
                   std::optional<int64_t>& out) {
  const json::value* v = args.if_contains(name);
  if (!v || v->is_null()) return "";
  int64_t n = 0;
  if (v->is_int64()) {
    n = v->as_int64();
  } else if (v->is_double() && std::trunc(v->as_double()) == v->as_double() &&
             std::abs(v->as_double()) < 9e18) {
    n = static_cast<int64_t>(v->as_double());
  } else {
    return fmt::format("{} must be a whole number", name);
  }
  if (n < min || n > max) return fmt::format("{} must lie between {} and {}", name, min, max);
  out = n;
  return "";
}

// One non-string element rejects the whole array, and `out` stays unset.
std::string GetStrings(const json::object& args, const char* name,
                       std::optional<std::vector<std::string>>& out) {
  const json::value* v = args.if_contains(name);
  if (!v || v->is_null()) return "";
  if (!v->is_array()) return fmt::format("{} must be an array of strings", name);
  std::vector<std::string> list;
  for (const json::value& e : v->as_array()) {
    if (!e.is_string()) return fmt::format("{} must be an array of strings", name);
    list.emplace_back(e.as_string());
  }
  out = std::move(list);
  return "";
}

// A payload from its text form or its base64 form (at most one of the two).
std::string GetPayload(const json::object& args, const char* text_name, const char* b64_name,
                       std::optional<std::string>& out) {
  // Text passes through unchanged. Base64 is decoded, skipping blanks and line breaks, and a
  // decoding failure reports the offending byte offset. With neither given, `out` receives an
  // empty optional.
  std::optional<std::string> text, b64;
  if (std::string e = GetString(args, text_name, text); !e.empty()) return e;
  if (std::string e = GetString(args, b64_name, b64); !e.empty()) return e;
  if (text && b64) return fmt::format("give {} or {}, not both", text_name, b64_name);
  if (b64) {
    std::string bytes;
    size_t bad = 0;
    if (!text::DecodeBase64(*b64, bytes, bad, text::Base64Skip::kBlanksAndLineBreaks)) {
      return fmt::format("{} is not base64 (at byte {})", b64_name, bad);
    }
    out = std::move(bytes);
  } else {
    out = std::move(text);
  }
  return "";
}

// All the readers in the list have already run when this is called, so each has filled its
// optional. The first non-empty text in list order wins; for example, a good source and tags = 3
// give "tags must be an array of strings".
std::string FirstError(std::initializer_list<std::string> errors) {
  for (const std::string& e : errors) {
    if (!e.empty()) return e;
  }
  return "";
}

void Post(const ToolContext& c, const json::object& args, Reply done) {
  Draft d;
  std::optional<std::string> source;
  std::optional<std::vector<int64_t>> replies;
  std::string bad = FirstError({GetString(args, "source", source), GetStrings(args, "tags", d.tags),
                                GetPayload(args, "text", "data_base64", d.data),
                                GetPayload(args, "metadata", "metadata_base64", d.metadata)});
  if (bad.empty()) {
    // Each element is wrapped in a one-key object so GetInt's whole-number check applies, with the
    // range of a uint32. The first bad element stops the loop with a single message.
    if (const json::value* v = args.if_contains("replying_to"); v && !v->is_null()) {
      if (!v->is_array()) {
        bad = "replying_to must be an array of indices";
      } else {
        d.replying_to.emplace();
        for (const json::value& e : v->as_array()) {
          json::object one;
          one["i"] = e;
          std::optional<int64_t> idx;
          if (std::string err = GetInt(one, "i", 0, 4294967295LL, idx); !err.empty()) {
            bad = "replying_to must hold indices from 0 to 4294967295";
            break;
          }
          d.replying_to->push_back(static_cast<uint32_t>(*idx));
        }
      }
    }
  }
  if (!bad.empty()) return done(Fail("invalid arguments: " + bad));
  // An empty or absent source falls back to the context's default. Its copy `src` survives the
  // move of `d` into WritePost, so the reply can echo it.
  d.source = source && !source->empty() ? *source : c.default_source;
  std::string src = d.source;
  WritePost(c.board, std::move(d), [src, done = std::move(done)](Result<Written> w) {
    if (!w) return done(Fail(w.error().message()));
    json::object r;
    // When the write gives no index, the result holds null; a missing locator likewise becomes
    // null.
    r["index"] = w->index ? json::value(*w->index) : json::value(nullptr);
    r["source"] = src;
    r["data_locator"] = w->data_locator ? json::value(*w->data_locator) : nullptr;
    r["metadata_locator"] = w->metadata_locator ? json::value(*w->metadata_locator) : nullptr;
    done(Ok(std::move(r)));
  });
}

void Read(const ToolContext& c, const json::object& args, Reply done) {
  std::optional<int64_t> idx;
  // The index is required. Board errors come back prefixed with "read <index>: ".
  std::string bad = GetInt(args, "index", 0, std::numeric_limits<int64_t>::max(), idx);
  if (bad.empty() && !idx) bad = "index is required";
  if (!bad.empty()) return done(Fail("invalid arguments: " + bad));
  ReadPost(c.board, *idx,
           [board = c.board, max = c.max_text_bytes, idx = *idx,
            done = std::move(done)](Result<vornax::PostRef> post) {
             if (!post) return done(Fail(fmt::format("read {}: {}", idx, post.error().message())));
             ViewPost(board, *post, idx, max,
                      [done](Result<json::object> v) { done(Ok(std::move(*v))); });
           });
}

// The posts of a batch with their full indices.
std::vector<std::pair<vornax::PostRef, int64_t>> Indexed(const vornax::PostBatchRecord& b) {
  std::vector<std::pair<vornax::PostRef, int64_t>> out;
  for (const vornax::PostRef& p : b.posts) out.emplace_back(p, FullIndex(*p, b.oldest));
  return out;
}

void Recent(const ToolContext& c, const json::object& args, Reply done) {
  std::optional<int64_t> from, limit;
  std::optional<std::vector<std::string>> tags;
  std::string bad =
      FirstError({GetInt(args, "from", 0, std::numeric_limits<int64_t>::max(), from),
                  GetInt(args, "limit", 1, kRecentMax, limit), GetStrings(args, "tags", tags)});
  if (!bad.empty()) return done(Fail("invalid arguments: " + bad));
  PostsQuery q;
  q.limit = limit.value_or(kRecentDefault);
  q.tags = tags.value_or(std::vector<std::string>{});
  // Captures by value, so the lambda stays valid when Len answers after Recent has returned.
  auto list = [board = c.board, max = c.max_text_bytes, done](PostsQuery q) {
    Posts(board, q, [board, max, done](Result<vornax::PostBatchRecord> b) {
      if (!b) return done(Fail(b.error().message()));
      ViewPosts(board, Indexed(*b), max,
                [oldest = b->oldest, next = b->next, done](Result<json::array> views) {
                  json::object r;
                  r["oldest"] = oldest;
                  r["next"] = next;
                  r["posts"] = std::move(*views);
                  done(Ok(std::move(r)));
                });
    });
  };
  if (from) {
    q.from = *from;
    return list(q);
  }
  // Without `from`, the query starts `limit` posts before the end, never below 0. Length 25 with
  // limit 10 gives 15; length 4 gives 0.
  Len(c.board, [q, list, done](Result<int64_t> len) mutable {
    if (!len) return done(Fail(len.error().message()));
    q.from = std::max<int64_t>(0, *len - q.limit);
    list(q);
  });
}

void WaitFor(const ToolContext& c, const json::object& args, Reply done) {
  std::optional<std::vector<std::string>> tags;
  std::optional<int64_t> from;
  std::string bad =
      FirstError({GetStrings(args, "tags", tags), GetInt(args, "from", 0, INT64_MAX, from)});
  double timeout = kWaitDefault;
  if (const json::value* v = args.if_contains("timeout_seconds");
      bad.empty() && v && !v->is_null()) {
    if (!v->is_number()) {
      bad = "timeout_seconds must be a number";
    } else {
      timeout = v->to_number<double>();
      // The negated test also rejects any value for which both comparisons fail.
      if (!(timeout >= 0 && timeout <= kMaxWaitSeconds)) {
        bad = fmt::format("timeout_seconds must lie between 0 and {}", kMaxWaitSeconds);
      }
    }
  }
  // The required check comes after the type checks, so a wrongly typed argument is reported first.
  if (bad.empty() && !tags) bad = "tags is required";
  if (!bad.empty()) return done(Fail("invalid arguments: " + bad));
  PostsQuery q;
  // A limit of 1 makes the poll answer with the first matching post only.
  q.limit = 1;
  q.tags = std::move(*tags);
  q.wait_seconds = timeout;
  auto wait = [board = c.board, max = c.max_text_bytes, done](PostsQuery q) {
    Posts(board, q, [board, max, done](Result<vornax::PostBatchRecord> b) {
      if (!b) return done(Fail(b.error().message()));
      json::object r;
      r["next"] = b->next;
      // An empty batch means the wait ran out. `next` is still returned so the caller can resume
      // from there.
      if (b->posts.empty()) {
        r["found"] = false;
        r["post"] = nullptr;
        return done(Ok(std::move(r)));
      }
      r["found"] = true;
      const vornax::PostRef& p = b->posts.front();
      ViewPost(board, p, FullIndex(*p, b->oldest), max,
               [r = std::move(r), done](Result<json::object> v) mutable {
                 r["post"] = std::move(*v);
                 done(Ok(std::move(r)));
               });
    });
  };
  if (from) {
    q.from = *from;
    return wait(q);
  }
  Len(c.board, [q, wait, done](Result<int64_t> len) mutable {
    if (!len) return done(Fail(len.error().message()));
    // Without `from`, the wait starts at the current length, the index the next post will get, so
    // only posts written after the call count.
    q.from = *len;
    wait(q);
  });
}

// Makes three chained calls: Len, then a one-post query only to learn the oldest index held, then
// LatestMetrics. A metrics value that is not an object is reported as null.
void StatusTool(const ToolContext& c, const json::object&, Reply done) {
  Len(c.board, [board = c.board, done = std::move(done)](Result<int64_t> len) {
    if (!len) return done(Fail(len.error().message()));
    PostsQuery q;
    q.limit = 1;
    Posts(board, q, [board, len = *len, done](Result<vornax::PostBatchRecord> b) {
      if (!b) return done(Fail(b.error().message()));
      LatestMetrics(board, [len, oldest = b->oldest, done](Result<json::value> m) {
        if (!m) return done(Fail(m.error().message()));
        json::object r;
        r["length"] = len;
        r["oldest"] = oldest;
        r["metrics"] = m->is_object() ? *m : json::value(nullptr);
        done(Ok(std::move(r)));
      });
    });
  });
}

using ToolFn = void (*)(const ToolContext&, const json::object&, Reply);
struct ToolEntry {
  std::string_view name;
  ToolFn fn;
};
// HasTool and CallTool search only this table, while ToolList lists only BuildList's table. A new
// tool needs an entry in both.
constexpr ToolEntry kTools[] = {
    {"post", Post},        {"read", Read},         {"recent", Recent},
    {"wait_for", WaitFor}, {"status", StatusTool},
};

}  // namespace

const json::array& ToolList() {
  // Built on the first call; initialization of a function-local static is thread-safe. The array
  // is never destroyed, so the reference stays valid during exit-time destruction.
  static const json::array* list = new json::array(BuildList());
  return *list;
}

bool HasTool(std::string_view name) {
  return std::any_of(std::begin(kTools), std::end(kTools),
                     [name](const ToolEntry& t) { return t.name == name; });
}

// A linear search over kTools. An unknown name is answered with a Fail result rather than a thrown
// error.
void CallTool(const ToolContext& context, std::string_view name, const json::object& arguments,
              std::function<void(json::object)> done) {
  for (const ToolEntry& t : kTools) {
    if (t.name == name) return t.fn(context, arguments, std::move(done));
  }
  done(Fail(fmt::format("unknown tool {}", name)));
}

}  // namespace vesk::mcp
