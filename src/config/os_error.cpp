/*
 * Turns a failed file-system call's operation, path and errno into one Error.
 */
#include "config/os_error.h"

#include "base/text.h"

namespace vesk::config {

Error OsError(std::string_view operation, std::string_view path, int err) {
  return Errorf("{} {}: {}", operation, path, text::ErrnoText(err));
}

}  // namespace vesk::config
