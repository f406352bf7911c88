// Helpers shared by the server's tests: a captured file descriptor standing in
// for standard output, and a small blocking HTTP/1.1 client for servers on
// the loopback interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk::servertest {

// A temporary file (already unlinked) and its descriptor; Text() reads all
// that was written on it so far.
class CapturedFd {
 public:
  CapturedFd();
  ~CapturedFd();
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  int fd() const { return fd_; }
  std::string Text() const;

 private:
  int fd_;
};

}  // namespace vesk::servertest
