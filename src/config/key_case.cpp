/*
 * Folds the case of settings keys byte by byte. An ASCII letter in the given range shifts by a
 * fixed offset. A valid two-byte UTF-8 sequence is decoded, mapped through a range table and
 * re-encoded. Every other byte is copied as it is. LowerKey and UpperKey run the same loop with
 * opposite ranges and tables.
 */
#include "config/key_case.h"

namespace vesk::config {
namespace {

// Decodes one UTF-8 sequence of two bytes (the only length whose letters we
// fold beyond ASCII). Returns 0 when `s` at `i` is not such a sequence.
char32_t TwoByteCodePoint(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 0;
  unsigned char a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
  // Lead bytes below 0xC2 would give overlong encodings, and a continuation byte must start with
  // the bits 10.
  if (a < 0xC2 || a > 0xDF || (b & 0xC0) != 0x80) return 0;
  return static_cast<char32_t>(((a & 0x1F) << 6) | (b & 0x3F));
}

// Expects cp below 0x800 so it fits two bytes; every input decoded from two bytes and every mapped
// result in both tables is.
void AppendTwoByte(std::string& out, char32_t cp) {
  out += static_cast<char>(0xC0 | (cp >> 6));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

char32_t ToLower(char32_t c) {
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;     // Latin-1
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic
  // Lands on 0x450 to 0x45F, just past where the 0x410 range maps.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

char32_t ToUpper(char32_t c) {
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

template <class Fold>
std::string FoldKey(std::string_view key, char lo, char hi, int delta, Fold fold) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= lo && c <= hi) {
      out += static_cast<char>(c + delta);
    } else if (char32_t cp = TwoByteCodePoint(key, i)) {
      AppendTwoByte(out, fold(cp));
      // Skips the continuation byte already consumed.
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string LowerKey(std::string_view key) { return FoldKey(key, 'A', 'Z', 'a' - 'A', ToLower); }
std::string UpperKey(std::string_view key) { return FoldKey(key, 'a', 'z', 'A' - 'a', ToUpper); }

}  // namespace vesk::config
