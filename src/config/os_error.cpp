#include "config/os_error.h"

#include <cctype>
#include <cstring>

namespace vesk::config {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not be `buf`.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view operation, std::string_view path, int err) {
  return Errorf("{} {}: {}", operation, path, ErrnoText(err));
}

}  // namespace vesk::config
