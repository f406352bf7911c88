// Small text helpers shared by every module: ASCII and Unicode case, HTML
// escaping, decimal integers, errno texts, base64 and character-counted
// padding. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::text {

// Whether a and b are equal when ASCII letters are compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` with every ASCII letter lower-cased.
std::string LowerASCII(std::string s);

// `s` with its first byte lower-cased when it is an ASCII letter.
std::string LowerFirst(std::string s);

// `s` with & < > " ' written as HTML character references.
std::string HtmlEscape(std::string_view s);

// A decimal integer with at most one optional sign (+ or -) and at least one
// digit, nothing else. Reports whether the text had that syntax, so that
// callers can tell "invalid syntax" from "out of range".
enum class DecimalStatus { kOk, kSyntax, kRange };
DecimalStatus ParseSignedDecimal(std::string_view s, int64_t& value);

// The system's description of errno `err` with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err);

// Unicode's simple (one-to-one) case mappings of one code point; every other
// code point is its own image.
char32_t SimpleLower(char32_t c);
char32_t SimpleUpper(char32_t c);

// UTF-8 text with every character mapped by SimpleLower or SimpleUpper; bytes
// that are not valid UTF-8 are kept.
std::string LowerUnicode(std::string_view s);
std::string UpperUnicode(std::string_view s);

// Whether `c` is a letter or a decimal digit in Unicode's sense.
bool IsLetterOrDigit(char32_t c);

// Decodes the UTF-8 character at `s[i]`: its code point and length in bytes,
// or nullopt when the bytes there are not valid UTF-8.
struct Utf8Char {
  char32_t cp;
  size_t len;
};
std::optional<Utf8Char> DecodeUtf8(std::string_view s, size_t i);

// The number of characters of `s` (an invalid byte counts as one).
size_t CharCount(std::string_view s);

// `s` followed by blanks up to `width` characters (not display columns).
std::string PadRight(std::string_view s, size_t width);

// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding).
constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }
// Writes the padded encoding of `in` at `out` (room for Base64Length bytes)
// and gives the end.
char* EncodeBase64(std::string_view in, char* out);
std::string EncodeBase64(std::string_view in);
void AppendBase64(std::string_view in, std::string& out);

// Which characters decoding passes over wherever they stand.
enum class Base64Skip { kLineBreaks, kBlanksAndLineBreaks };
// Decodes padded base64; bits left over in the last group are ignored. On
// success replaces `out` with the bytes and returns true; on failure returns
// false and sets `bad` to the offset in `in` of the offending character, or
// of the unfinished last group.
bool DecodeBase64(std::string_view in, std::string& out, size_t& bad,
                  Base64Skip skip = Base64Skip::kLineBreaks);

}  // namespace vesk::text
