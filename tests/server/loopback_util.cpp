/*
 * Backs CapturedFd with an anonymous temporary file whose written bytes can be read back.
 */
#include "server/loopback_util.h"

#include <unistd.h>

#include <cstdlib>

namespace vesk::servertest {

CapturedFd::CapturedFd() {
  char name[] = "/tmp/vesk_test_XXXXXX";
  fd_ = mkstemp(name);
  if (fd_ < 0) std::abort();
  // Unlinked at once, the file is reachable only through fd_ and goes away when that descriptor
  // closes.
  unlink(name);
}

CapturedFd::~CapturedFd() { close(fd_); }

std::string CapturedFd::Text() const {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace vesk::servertest
