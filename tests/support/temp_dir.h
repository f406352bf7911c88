// A fresh empty directory under the system's temporary directory, removed with
// everything in it when the object goes, so also when the test that made it
// fails.
#pragma once

#include <string>

namespace vesk::testing {

class TempDir {
 public:
  // Makes $TMPDIR/vesk-test-XXXXXX (/tmp when TMPDIR is unset); throws when it
  // cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vesk::testing
