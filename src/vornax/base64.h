// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding) as the post's
// payloads travel in JSON. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::vornax {

// Length of the padded encoding of n bytes.
constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

// Writes the padded encoding of `in`, without line breaks, at `out` (which has
// room for Base64Length(in.size()) bytes) and gives the end.
char* EncodeBase64(std::string_view in, char* out);

// Appends the padded encoding of `in` to `out`.
void AppendBase64(std::string_view in, std::string& out);

// Decodes padded base64, ignoring CR and LF anywhere. Bits left over in the
// last group are ignored. On success replaces `out` with the bytes and returns
// true; on failure returns false and sets `bad` to the offset (in `in`) of the
// offending character, or of the unfinished last group.
bool DecodeBase64(std::string_view in, std::string& out, size_t& bad);

}  // namespace vesk::vornax
