// The signature table follows the WHATWG MIME Sniffing standard: the rules are
// tried in order, the first match wins, and text/plain is the last resort for
// bodies without binary bytes.
#include "http/sniff.h"

#include <cstdint>

namespace vesk::http {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// The bytes that may end an HTML tag name in a signature.
bool IsTagEnd(unsigned char b) { return b == ' ' || b == '>'; }

// Bytes that never appear in text: controls other than TAB, LF, FF, CR and ESC.
bool IsBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0b || (0x0e <= b && b <= 0x1a) || (0x1c <= b && b <= 0x1f);
}

enum class Kind {
  kHtml,    // case-insensitive tag after leading white space, then space or '>'
  kMasked,  // data[i] & mask[i] == pattern[i]
  kExact,   // data starts with pattern
  kMp4,     // an ISO media "ftyp" box naming an mp4 brand
  kText,    // no binary byte after leading white space
};

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked only; same length as pattern
  bool skip_whitespace;   // kMasked only
  std::string_view type;
};

constexpr Signature Html(std::string_view tag) { return {Kind::kHtml, tag, {}, false, kHtml}; }
constexpr Signature Exact(std::string_view p, std::string_view type) {
  return {Kind::kExact, p, {}, false, type};
}
constexpr Signature Masked(std::string_view p, std::string_view mask, std::string_view type,
                           bool skip_ws = false) {
  return {Kind::kMasked, p, mask, skip_ws, type};
}
using namespace std::string_view_literals;

constexpr Signature kSignatures[] = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),
    // Byte-order marks.
    Masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),
    // Audio and video, in the order the standard prescribes.
    Masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    Masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    Masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    Masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    Masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    Masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    Masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    {Kind::kMp4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3", "video/webm"),
    // Fonts: an embedded OpenType font has "LP" after 34 bytes of anything.
    Masked(std::string_view(
               "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
           std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                            "\xFF\xFF",
                            36),
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),
    // Archives. RAR follows RAR Labs' own definition of its signatures.
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    {Kind::kText, {}, {}, false, kText},
};

bool MatchHtml(std::string_view tag, std::string_view data) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = tag[i];
    unsigned char got = data[i];
    if ('A' <= want && want <= 'Z') got &= 0xDF;  // fold the data to upper case
    if (got != want) return false;
  }
  return IsTagEnd(data[tag.size()]);
}

bool MatchMasked(const Signature& s, std::string_view data) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pattern[i])) {
      return false;
    }
  }
  return true;
}

uint32_t BigEndian32(std::string_view d) {
  return (uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[2])} << 8) | static_cast<unsigned char>(d[3]);
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = BigEndian32(data);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at < box; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool MatchText(std::string_view data) {
  for (unsigned char b : data) {
    if (IsBinary(b)) return false;
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first = 0;
  while (first < data.size() && IsWhitespace(data[first])) ++first;
  std::string_view trimmed = data.substr(first);
  for (const Signature& s : kSignatures) {
    bool match = false;
    switch (s.kind) {
      case Kind::kHtml:
        match = MatchHtml(s.pattern, trimmed);
        break;
      case Kind::kMasked:
        match = MatchMasked(s, s.skip_whitespace ? trimmed : data);
        break;
      case Kind::kExact:
        match = data.substr(0, s.pattern.size()) == s.pattern;
        break;
      case Kind::kMp4:
        match = MatchMp4(data);
        break;
      case Kind::kText:
        match = MatchText(trimmed);
        break;
    }
    if (match) return s.type;
  }
  return "application/octet-stream";
}

}  // namespace vesk::http
