// A temporary file (already unlinked) and its descriptor, standing in for
// standard output; Text() reads all that was written on it so far.
#pragma once

#include <string>

namespace vesk::testing {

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

}  // namespace vesk::testing
