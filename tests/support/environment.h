// The surroundings of a child under test: environment variables set for a
// test, the search path, programs found on it, and files written with a mode.
#pragma once

#include <string>
#include <vector>

namespace vesk::testing {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// `dirs` joined by ':' in front of the current PATH.
std::string PathWith(const std::vector<std::string>& dirs);

// The directory that holds the executable under test, so that `vesk` on the
// search path is that executable.
std::string VeskBinDir();

// The Python interpreter behind `python3`, resolved through any wrapper, or ""
// when there is none.
std::string RealPython3();

// Writes `text` into `path` with the permission bits `mode`; throws when it
// cannot.
void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644);

// The whole content of `path`; "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vesk::testing
