// The JSON wire forms of a post.
//
// Compact form: one object, no white space, the eight members in wire order,
// every member written (absent lists and byte strings as null, payloads in
// padded base64, timestamps as the shortest float32 text). Indented form: the
// same with two spaces per level. The reader takes one JSON value and stops at
// its end; null leaves the record untouched. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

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

// Appends `s` as a JSON string with the system's escaping (\u003c \u003e
// \u0026 \u2028 \u2029, \ufffd for invalid UTF-8).
void AppendJsonString(std::string_view s, std::string& out);

}  // namespace vesk::vornax
