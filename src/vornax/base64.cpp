#include "vornax/base64.h"

#include <array>
#include <cstdint>

namespace vesk::vornax {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0xff;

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
    uint32_t v = uint32_t{p[i]} << 16 | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
  return w;
}

bool DecodeBase64(std::string_view in, std::string& out, size_t& bad) {
  std::string bytes;
  bytes.reserve(in.size() / 4 * 3 + 3);
  size_t i = 0;
  const size_t n = in.size();
  while (true) {
    uint32_t group = 0;
    size_t got = 0;          // characters of the current group read so far
    size_t group_start = i;  // where the group began, for the error offset
    while (got < 4) {
      while (i < n && IsLineBreak(in[i])) ++i;
      if (i == n) {
        if (got == 0) {
          out = std::move(bytes);
          return true;
        }
        bad = group_start;
        return false;
      }
      if (got == 0) group_start = i;
      char c = in[i++];
      if (c == '=') {
        // Padding is allowed only as the last one or two characters of a group.
        if (got < 2) {
          bad = i - 1;
          return false;
        }
        if (got == 2) {
          while (i < n && IsLineBreak(in[i])) ++i;
          if (i == n) {
            bad = n;
            return false;
          }
          if (in[i] != '=') {
            bad = i;
            return false;
          }
          ++i;
        }
        while (i < n && IsLineBreak(in[i])) ++i;
        if (i < n) {
          bad = i;
          return false;
        }
        group <<= 6 * (4 - got);
        bytes.push_back(static_cast<char>(group >> 16));
        if (got == 3) bytes.push_back(static_cast<char>(group >> 8));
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
    bytes.push_back(static_cast<char>(group >> 16));
    bytes.push_back(static_cast<char>(group >> 8));
    bytes.push_back(static_cast<char>(group));
  }
}

}  // namespace vesk::vornax
