// The file server over a read-only set of named files held in memory (the
// static file set under /static/), answering as a standard HTTP file server:
//   - a file: 200 with its bytes, the media type of its extension and
//     "Accept-Ranges: bytes"; no modification time and no entity tag; a file
//     held also in gzip form is sent in that form, with "Content-Encoding:
//     gzip", to a client whose Accept-Encoding takes gzip (ranges always
//     address the plain bytes), and its replies carry "Vary: Accept-Encoding";
//   - a Range request ("bytes=" ranges): one satisfiable range gives 206 with
//     Content-Range; several give 206 multipart/byteranges, one part per
//     range; a malformed bytes range gives 416 "invalid range", ranges that
//     all start past the end give 416 "invalid range: failed to overlap" with
//     "Content-Range: bytes */<size>"; a range of another unit, a Range with
//     If-Range (nothing can match it: no validators), more than 16 ranges,
//     overlapping ranges, or ranges adding up to more than the file are
//     ignored (200, whole file);
//   - If-None-Match "*": 304; If-Match without "*": 412 (the file has no tag);
//   - the directory itself (name ""): an HTML <pre> listing of the names as
//     links, in name order;
//   - any other name: 404 "404 page not found".
// Thread-safe: Serve may run on any number of threads at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"

namespace vesk::http {

// One file of a served set: its name below the served directory and its
// bytes, which must outlive the server.
struct StaticFile {
  std::string_view name;   // "xterm.js"
  std::string_view bytes;  // the whole file
  std::string_view gzip;   // the same file gzip-compressed; empty when not held so
};

// The media type of a file name's extension ("text/css; charset=utf-8"), or
// "" when the extension is unknown (the router then sniffs the content).
std::string_view MediaTypeOf(std::string_view name);

class FileServer {
 public:
  // Serves `files` without copying them: their bytes must live as long as the
  // process (files held in the executable).
  explicit FileServer(std::span<const StaticFile> files);

  // Answers `request` for the file `name`: the path below the served
  // directory, "" for the directory itself.
  Response Serve(const Request& request, std::string_view name) const;

 private:
  struct Entry {
    std::string name;
    // Held in the executable: served straight from its pages.
    std::string_view bytes;
    std::string_view gzip;  // empty when not held
  };
  const Entry* Find(std::string_view name) const;
  Response ServeFile(const Request& request, const Entry& entry) const;
  Response ListDirectory() const;

  std::vector<Entry> entries_;  // sorted by name; never changed after construction
};

}  // namespace vesk::http
