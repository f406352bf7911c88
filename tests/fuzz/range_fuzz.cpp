// Feeds arbitrary Range headers to the static file server. Whatever it
// answers must be one of the file server's replies and agree with the file:
// a single range's bytes are the file's bytes at the Content-Range it names,
// every part of a multipart reply likewise, and nothing reaches past the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/file_server.h"

namespace {

using vesk::http::FileServer;
using vesk::http::Request;
using vesk::http::Response;

constexpr std::string_view kFile = "0123456789abcdefghijklmnopqrstuvwxyz";

// Checks "bytes a-b/size" against `bytes`; aborts when they disagree.
void CheckPart(std::string_view content_range, std::string_view bytes) {
  unsigned long long first = 0, last = 0, size = 0;
  if (std::sscanf(std::string(content_range).c_str(), "bytes %llu-%llu/%llu", &first, &last,
                  &size) != 3) {
    std::abort();
  }
  if (size != kFile.size() || first > last || last >= size) std::abort();
  if (bytes != kFile.substr(first, last - first + 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vesk::server::assets::File files[] = {{"a.txt", kFile}};
  static const http::FileServer server(files);
  http::Request request;
  request.method = "GET";
  request.headers.push_back({"Range", std::string(reinterpret_cast<const char*>(data), size)});
  const http::Response r = server.Serve(request, "a.txt");
  const std::string body = r.body + std::string(r.TailBody());
  switch (r.status) {
    case 0:
      if (body != kFile) std::abort();
      break;
    case 416:
      break;
    case 206: {
      const std::string_view type = r.GetHeader("Content-Type");
      if (type.starts_with("multipart/byteranges; boundary=")) {
        const std::string sep = "--" + std::string(type.substr(type.find('=') + 1));
        std::size_t at = 0;
        int parts = 0;
        while ((at = body.find(sep + "\r\nContent-Range: ", at)) != std::string::npos) {
          const std::size_t range_at = at + sep.size() + 17;
          const std::size_t range_end = body.find("\r\n", range_at);
          const std::size_t bytes_at = body.find("\r\n\r\n", range_end) + 4;
          const std::size_t bytes_end = body.find("\r\n" + sep, bytes_at);
          if (bytes_end == std::string::npos) std::abort();
          CheckPart(std::string_view(body).substr(range_at, range_end - range_at),
                    std::string_view(body).substr(bytes_at, bytes_end - bytes_at));
          at = bytes_end;
          ++parts;
        }
        if (parts < 2 || !body.ends_with(sep + "--\r\n")) std::abort();
      } else {
        CheckPart(r.GetHeader("Content-Range"), body);
      }
      break;
    }
    default:
      std::abort();
  }
  return 0;
}
