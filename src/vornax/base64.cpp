/*
 * Encodes bytes to standard base64 with '=' padding and decodes it back, allowing CR and LF line
 * breaks anywhere in the input. The decoder first runs a fast loop over whole four-character
 * groups. It then falls back to a loop that reads one character at a time and handles breaks,
 * padding and errors, reporting the offset of the first bad character in `bad`.
 */
#include "vornax/base64.h"

#include <array>
#include <cstdint>

namespace vesk::vornax {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0xff;

// Maps each alphabet character to its 6-bit value and every other byte to kInvalid.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void AppendBase64(std::string_view in, std::string& out) {
  size_t pos = out.size();
  // Grows `out` by the encoded length, then encodes in place after its existing text.
  out.resize(pos + Base64Length(in.size()));
  EncodeBase64(in, out.data() + pos);
}

char* EncodeBase64(std::string_view in, char* w) {
  size_t n = in.size();
  auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    // One or two bytes are left over; for example, the single byte 0x41 gives v = 0x410000,
    // indexes 16 and 16, so "QQ==".
    uint32_t v = uint32_t{p[i]} << 16 | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
  return w;
}

bool DecodeBase64(std::string_view in, std::string& out, size_t& bad) {
  const size_t n = in.size();
  auto* p = reinterpret_cast<const uint8_t*>(in.data());
  // Every four characters give at most three bytes.
  std::string bytes(n / 4 * 3 + 3, '\0');
  char* w = bytes.data();
  auto put3 = [&w](uint32_t group) {
    *w++ = static_cast<char>(group >> 16);
    *w++ = static_cast<char>(group >> 8);
    *w++ = static_cast<char>(group);
  };
  size_t i = 0;
  // The common case first: whole groups of four alphabet characters.
  for (; i + 4 <= n; i += 4) {
    uint8_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
    // Valid values are below 64, so the OR equals kInvalid exactly when some character is outside
    // the alphabet; that group and everything after it go to the slower loop.
    if ((a | b | c | d) == kInvalid) break;
    put3(uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d);
  }
  // The rest one character at a time: line breaks, padding and errors.
  auto skip_breaks = [&] {
    while (i < n && IsLineBreak(in[i])) ++i;
  };
  while (true) {
    uint32_t group = 0;
    size_t got = 0;          // characters of the current group read so far
    size_t group_start = i;  // where the group began, for the error offset
    while (got < 4) {
      skip_breaks();
      if (i == n) {
        // Input that ends inside a group fails at the group's first character, so unpadded input
        // must come in whole groups of four.
        if (got != 0) {
          bad = group_start;
          return false;
        }
        bytes.resize(static_cast<size_t>(w - bytes.data()));
        out = std::move(bytes);
        return true;
      }
      if (got == 0) group_start = i;
      char c = in[i++];
      if (c == '=') {
        // Padding is allowed only as the last one or two characters of a group.
        if (got < 2) {
          bad = i - 1;
          return false;
        }
        // Two characters before '=' need a second '=', with line breaks allowed between them.
        if (got == 2) {
          skip_breaks();
          if (i == n || in[i] != '=') {
            bad = i;
            return false;
          }
          ++i;
        }
        // Padding ends the input: anything other than line breaks after it fails at that
        // character.
        skip_breaks();
        if (i < n) {
          bad = i;
          return false;
        }
        // Aligns the partial group to 24 bits, for example "QQ==": group = 16 << 6 | 16 = 1040,
        // shifted by 12 gives 0x410000, whose top byte is 'A'.
        group <<= 6 * (4 - got);
        *w++ = static_cast<char>(group >> 16);
        if (got == 3) *w++ = static_cast<char>(group >> 8);
        bytes.resize(static_cast<size_t>(w - bytes.data()));
        out = std::move(bytes);
        return true;
      }
      uint8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v == kInvalid) {
        bad = i - 1;
        return false;
      }
      group = group << 6 | v;
      ++got;
    }
    // A full group read across line breaks gives three bytes, and decoding goes on with the next
    // group.
    put3(group);
  }
}

}  // namespace vesk::vornax
