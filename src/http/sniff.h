// Content sniffing: the media type of a body whose handler named none, found
// by the WHATWG MIME Sniffing signature table (HTML tags, XML, PDF, PostScript,
// UTF byte-order marks, images, audio and video, fonts, archives) and, failing
// all of them, text/plain for bodies free of binary bytes. Only the first 512
// bytes are examined. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::http {

// How many leading bytes DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

// The media type of `data`; "application/octet-stream" when nothing matches.
// An empty body holds no binary byte and so reads as text/plain.
std::string_view DetectContentType(std::string_view data);

}  // namespace vesk::http
