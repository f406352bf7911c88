/*
 * An unnamed temporary file, unlinked right after mkstemp and reached only through its descriptor;
 * Text rereads it from offset zero.
 */
#include "support/captured_fd.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vesk::testing {

CapturedFd::CapturedFd() {
  const char* base = std::getenv("TMPDIR");
  std::string name = std::string(base && *base ? base : "/tmp") + "/vesk-test-fd-XXXXXX";
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) std::abort();
  ::unlink(name.c_str());
}

CapturedFd::~CapturedFd() { close(fd_); }

std::string CapturedFd::Text() const {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread leaves the shared offset alone, so writes keep appending.
    ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace vesk::testing
