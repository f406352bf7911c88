#include "http/file_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <random>

#include "base/text.h"

namespace vesk::http {
namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// The usual table of a host's media types, for the kinds of files a page loads.
constexpr MediaType kMediaTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

struct RangeRequest {
  bool invalid = false;     // a malformed bytes range: 416
  bool no_overlap = false;  // every range starts past the end: 416
  bool whole = false;       // too many ranges: the whole file
  std::vector<ByteRange> ranges;
};

// More ranges than this in one request are answered with the whole file, as
// are overlapping ones: a multipart reply of many small or repeated parts
// costs the server far more than the client.
constexpr size_t kMaxRanges = 16;

bool Overlapping(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

RangeRequest Invalid() {
  RangeRequest out;
  out.invalid = true;
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only; a value too large for 64 bits saturates, which the callers
// treat as "past the end", as it is.
std::optional<uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Whether an Accept-Encoding value takes gzip: "gzip", "x-gzip" or "*" with a
// quality above zero (an explicit "gzip;q=0" refuses it even after a "*").
bool AcceptsGzip(std::string_view header) {
  bool star = false, named = false, named_ok = false;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semi));
    bool ok = true;
    if (semi != std::string_view::npos) {
      std::string_view param = Trim(item.substr(semi + 1));
      if (StartsWithIgnoringCase(param, "q=")) {
        param.remove_prefix(2);
        ok = !param.empty() && param.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    if (StartsWithIgnoringCase(coding, "gzip") && coding.size() == 4) {
      named = true;
      named_ok = ok;
    } else if (StartsWithIgnoringCase(coding, "x-gzip") && coding.size() == 6) {
      named = true;
      named_ok = ok;
    } else if (coding == "*") {
      star = ok;
    }
  }
  return named ? named_ok : star;
}

// Parses the value of a Range header for a file of `size` bytes. Empty
// entries between commas are skipped; a range whose start lies past the end is
// dropped, and only when all of them are does the request fail to overlap.
RangeRequest ParseRanges(std::string_view header, uint64_t size) {
  RangeRequest out;
  std::string_view entries = header.substr(std::string_view("bytes=").size());
  bool dropped = false;
  while (true) {
    const std::size_t comma = entries.find(',');
    const std::string_view entry = Trim(entries.substr(0, comma));
    if (!entry.empty()) {
      const std::size_t dash = entry.find('-');
      if (dash == std::string_view::npos) return Invalid();
      const std::string_view first = Trim(entry.substr(0, dash));
      const std::string_view last = Trim(entry.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last N bytes.
        const std::optional<uint64_t> n = ParseCount(last);
        if (!n) return Invalid();
        if (*n == 0 || size == 0) {
          dropped = true;
        } else {
          const uint64_t length = std::min(*n, size);
          out.ranges.push_back({size - length, length});
        }
      } else {
        const std::optional<uint64_t> start = ParseCount(first);
        if (!start) return Invalid();
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = ParseCount(last);
          if (!end || *end < *start) return Invalid();
        }
        if (*start >= size) {
          dropped = true;
        } else {
          const uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          out.ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (out.ranges.size() > kMaxRanges) {
      out.whole = true;  // the rest is not even looked at
      out.ranges.clear();
      return out;
    }
    if (comma == std::string_view::npos) break;
    entries.remove_prefix(comma + 1);
  }
  out.no_overlap = dropped && out.ranges.empty();
  return out;
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// 60 hexadecimal digits: a boundary that no file part will happen to hold.
std::string RandomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string boundary;
  while (boundary.size() < 60) boundary += fmt::format("{:016x}", rng());
  boundary.resize(60);
  return boundary;
}

// Whether a list of entity tags (If-Match, If-None-Match) holds "*".
bool HoldsStar(std::string_view tags) {
  while (!tags.empty()) {
    const std::size_t comma = tags.find(',');
    if (Trim(tags.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    tags.remove_prefix(comma + 1);
  }
  return false;
}

using text::HtmlEscape;

// Escapes a file name for use as a relative link: percent-encodes all but
// the characters that a path segment may hold as they are.
std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=:@";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kPlain.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  // A name such as "a:b" would read as a scheme: keep it relative.
  if (out.find(':') != std::string::npos) out.insert(0, "./");
  return out;
}

}  // namespace

std::string_view MediaTypeOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(name.substr(dot));
  extension = text::LowerASCII(std::move(extension));
  for (const MediaType& entry : kMediaTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return {};
}

FileServer::FileServer(std::span<const StaticFile> files) {
  for (const StaticFile& file : files) {
    entries_.push_back({std::string(file.name), file.bytes, file.gzip});
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

const FileServer::Entry* FileServer::Find(std::string_view name) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

Response FileServer::Serve(const Request& request, std::string_view name) const {
  if (name.empty()) return ListDirectory();
  if (const Entry* entry = Find(name)) return ServeFile(request, *entry);
  // A file asked for as a directory: send the client to the file itself.
  if (name.back() == '/' && Find(name.substr(0, name.size() - 1))) {
    const std::string_view file = name.substr(0, name.size() - 1);
    return Response::Redirect(request.method, "../" + PathEscape(file.substr(file.rfind('/') + 1)),
                              301);
  }
  return Response::Error(404, kNotFound);
}

Response FileServer::ServeFile(const Request& request, const Entry& entry) const {
  const std::string_view bytes = entry.bytes;
  const uint64_t size = bytes.size();
  const std::string_view type = MediaTypeOf(entry.name);

  // The files carry no entity tag: only "*" matches them.
  if (const std::string_view im = request.GetHeader("If-Match"); !im.empty() && !HoldsStar(im)) {
    Response response;
    response.status = 412;
    return response;
  }
  if (HoldsStar(request.GetHeader("If-None-Match"))) {
    Response response;
    response.status = 304;
    return response;
  }

  Response response;
  response.SetHeader("Accept-Ranges", "bytes");
  // Caches must keep the two forms of a compressed file apart.
  if (!entry.gzip.empty()) response.SetHeader("Vary", "Accept-Encoding");
  std::string_view range = request.GetHeader("Range");
  // If-Range names a validator that these files never match: send them whole.
  if (!request.GetHeader("If-Range").empty()) range = {};
  if (!StartsWithIgnoringCase(range, "bytes=")) {
    if (!type.empty()) response.SetHeader("Content-Type", std::string(type));
    if (!entry.gzip.empty() && AcceptsGzip(request.GetHeader("Accept-Encoding"))) {
      response.SetHeader("Content-Encoding", "gzip");
      response.static_body = entry.gzip;
      return response;
    }
    response.static_body = entry.bytes;
    return response;
  }

  RangeRequest parsed = ParseRanges(range, size);
  if (parsed.invalid || parsed.no_overlap) {
    Response error = Response::Error(416, parsed.invalid ? kInvalidRange : kNoOverlap);
    if (parsed.no_overlap) error.SetHeader("Content-Range", fmt::format("bytes */{}", size));
    return error;
  }
  uint64_t total = 0;
  for (const ByteRange& r : parsed.ranges) total += r.length;
  // Ranges that add up to more than the file, or that overlap, are a
  // wasteful or hostile ask.
  if (total > size || Overlapping(parsed.ranges)) parsed.ranges.clear();

  if (parsed.ranges.empty()) {
    if (!type.empty()) response.SetHeader("Content-Type", std::string(type));
    response.static_body = entry.bytes;
    return response;
  }
  response.status = 206;
  if (parsed.ranges.size() == 1) {
    const ByteRange& r = parsed.ranges.front();
    if (!type.empty()) response.SetHeader("Content-Type", std::string(type));
    response.SetHeader("Content-Range", ContentRange(r, size));
    response.body = std::string(bytes.substr(r.start, r.length));
    return response;
  }
  const std::string boundary = RandomBoundary();
  response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  std::string& body = response.body;
  for (const ByteRange& r : parsed.ranges) {
    body += body.empty() ? "--" : "\r\n--";
    body += boundary;
    body += "\r\nContent-Range: " + ContentRange(r, size) + "\r\n";
    if (!type.empty()) body += "Content-Type: " + std::string(type) + "\r\n";
    body += "\r\n";
    body.append(bytes, r.start, r.length);
  }
  body += "\r\n--" + boundary + "--\r\n";
  return response;
}

Response FileServer::ListDirectory() const {
  Response response;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  std::string& body = response.body;
  body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Entry& entry : entries_) {
    body += "<a href=\"" + HtmlEscape(PathEscape(entry.name)) + "\">" + HtmlEscape(entry.name) +
            "</a>\n";
  }
  body += "</pre>\n";
  return response;
}

}  // namespace vesk::http
