/*
 * Converts bytes to and from base64 text. Encoding packs each group of three input bytes into 24
 * bits and emits four alphabet characters, padding a short last group with "=". Decoding first
 * drops blanks and line breaks, then reverses this four characters at a time, checking each
 * character and the final padding.
 */
#include "config/base64.h"

#include <cstdint>

namespace vesk::config {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k)
      bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // With n real bytes in a group, n+1 characters carry bits and the rest are "="; e.g. the
    // single byte "M" gives bits 0x4D0000, sextets 19 and 16, so "TQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string chars;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') chars += c;
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < chars.size(); i += 4) {
    int pad = 0;
    // Only the last quad may carry padding: "=" in the fourth place drops one byte, in the third
    // and fourth two; an "=" anywhere else fails in Sextet.
    if (i + 4 == chars.size()) pad = chars[i + 3] != '=' ? 0 : chars[i + 2] != '=' ? 1 : 2;
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : Sextet(chars[i + static_cast<size_t>(k)]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace vesk::config
