/*
 * Sets environment variables for a test's scope, builds search paths, finds the real python3, and
 * reads and writes files.
 */
#include "support/environment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child.h"

namespace vesk::testing {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // A variable that is set counts as present even when its value is empty, so the destructor
  // restores it rather than unsetting it.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string PathWith(const std::vector<std::string>& dirs) {
  std::string path;
  for (const std::string& d : dirs) path += d + ":";
  const char* old = std::getenv("PATH");
  // For example, dirs {"/a","/b"} with PATH "/usr/bin" give "/a:/b:/usr/bin". When PATH is unset,
  // "/usr/bin:/bin" is used in its place.
  return path + (old ? old : "/usr/bin:/bin");
}

std::string VeskBinDir() {
  std::string bin = kVeskBin;
  // If the path has no slash, rfind gives npos and the whole string is returned.
  return bin.substr(0, bin.rfind('/'));
}

std::string RealPython3() {
  RunResult r = RunProgram({"python3", "-c", "import sys; print(sys.executable)"});
  if (r.status != 0) return "";
  std::string path = r.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

void WriteFile(const std::string& path, const std::string& text, unsigned mode) {
  {
    // The inner scope closes the stream before chmod runs. The check after writing also catches a
    // file that failed to open.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vesk::testing
