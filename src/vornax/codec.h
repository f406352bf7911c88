// The JSON wire forms of a post.
//
// Compact form: one object, no white space, the eight members in wire order,
// every member written (absent lists and byte strings as null, payloads in
// padded base64, timestamps as the shortest text that reads back as the same
// float32: plain for 0 and magnitudes in [1e-6, 1e21), else like 1e-7 and
// 2.5e+21; a non-finite timestamp, which JSON cannot carry, is written null).
// Indented form: the same with two spaces per level. Writing cannot fail.
//
// The reader takes one JSON value and stops at its end, whatever follows;
// null leaves the record untouched. Keys match exactly, else ignoring letter
// case; unknown members are skipped, later duplicates win, null members and
// null elements leave their zero value. Index and reply references are digits
// only, 0..4294967295; the timestamp is any number in float32 range, rounded
// to nearest. Strings take every escape; invalid UTF-8 bytes and lone
// surrogate escapes become U+FFFD. Nesting deeper than 1000 levels is an
// error. Error texts: "unexpected end of json input", "invalid json at offset
// N: ...", "cannot read <kind> into ...", "illegal base64 data at input byte
// N in field data".
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vornax/post.h"

namespace vesk::vornax {

std::string MarshalCompact(const Post& post);
void AppendCompact(const Post& post, std::string& out);

// Indented form; every line after the first starts with `prefix`. Nothing
// follows the closing brace.
std::string MarshalIndent(const Post& post, std::string_view prefix = "");

// Reads one JSON value into `post` (a new record). On failure the record is to
// be discarded.
Status UnmarshalPost(std::string_view json, Post& post);

// A batch of posts as GET /posts gives it: {"oldest":O,"next":M,"posts":[...]}.
struct PostBatchRecord {
  int64_t oldest = 0;
  int64_t next = 0;
  std::vector<std::shared_ptr<Post>> posts;
};

// Reads a batch: one JSON object with the integer members oldest and next
// and the array posts, each element a post as UnmarshalPost reads it; other
// members are ignored. Fails for anything else ("not a batch of posts" or the
// post reader's error), which is how a server without the route is told apart.
Result<PostBatchRecord> UnmarshalBatch(std::string_view json);

// Appends `s` as a JSON string with the system's escaping (\u003c \u003e
// \u0026 \u2028 \u2029, \ufffd for invalid UTF-8).
void AppendJsonString(std::string_view s, std::string& out);

}  // namespace vesk::vornax
