/*
 * Finds, creates and configures the project directory. CleanPath and DirPath work on path text
 * only. WorkingDir prefers $PWD when it names the current directory. GetProjectDir walks the
 * working directory's path upward, and the config functions point the settings store at
 * .vesk/config.yaml before reading or writing it.
 */
#include "project/project.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/keys.h"
#include "config/os_error.h"

namespace vesk::project {

const char* const kNotAProject = "not a vesk project (or any of the parent directories): .vesk";

// Splits the path on '/', drops empty and "." parts, and lets ".." remove the name before it. A
// leading ".." is kept in relative paths and dropped at the root. Examples: "a//b/./../c" gives
// "a/c", "../x/.." gives "..", "/../a" gives "/a", and "" gives ".".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  // Running while `pos` is at most the size also processes the final part, possibly empty, after
  // the last slash.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? slash : slash - pos);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> WorkingDir() {
  const char* pwd = std::getenv("PWD");
  if (pwd && pwd[0] == '/') {
    struct stat a {
    }, b{};
    // $PWD is used only when its device and inode match those of ".".
    if (::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return std::string(pwd);
  }
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return Errorf("getcwd: {}", text::ErrnoText(errno));
    // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE.
    buf.resize(buf.size() * 2);
  }
}

bool IsVeskProject(const std::string& dirpath) {
  struct stat st {};
  // stat follows links, so a link to a missing entry does not count.
  return ::stat(CleanPath(dirpath + "/.vesk").c_str(), &st) == 0;
}

Result<std::string> GetProjectDir() {
  Result<std::string> wd = WorkingDir();
  if (!wd) return Wrap("cannot determine the working directory", wd.error());
  // The walk ends once the cleaned path is "/", so the root is never tested.
  for (std::string dir = *wd; CleanPath(dir) != "/"; dir = DirPath(dir)) {
    if (IsVeskProject(dir)) return dir;
  }
  return Error(kNotAProject);
}

Result<std::string> GetConfigPath() {
  Result<std::string> dir = GetProjectDir();
  if (!dir) return dir.error();
  return CleanPath(*dir + "/.vesk/config.yaml");
}

void InitializeDir(const std::string& d, config::Store& store) {
  std::string project_dir = CleanPath(d + "/.vesk");
  // Only EINTR is retried. Any other failure, an existing .vesk included, ends the process.
  while (::mkdir(project_dir.c_str(), 0775) != 0) {
    if (errno == EINTR) continue;
    log::PlainFatal("initialization failed: " +
                    config::OsError("mkdir", project_dir, errno).message());
  }
  // The file is named before InitSettings and WriteConfig, so the defaults are written inside the
  // new .vesk.
  store.SetConfigFile(CleanPath(project_dir + "/config.yaml"));
  config::InitSettings(store);
  if (Status s = store.WriteConfig(); !s)
    log::PlainFatal("initialization failed: " + s.error().message());
  std::printf("Initialized empty vesk project in %s\nsee 'vesk config --help' for more info\n",
              project_dir.c_str());
}

void ReadConfig(const std::string& config_path, config::Store& store) {
  if (!config_path.empty()) store.SetConfigFile(config_path);
  store.AutomaticEnv();
  if (!store.ReadInConfig()) log::PlainFatal("no config file (is the project initialized?)");
}

Status SaveConfig(config::Store& store) {
  Result<std::string> path = GetConfigPath();
  if (!path) return path.error();
  // The store's file is reset to the found project's path on each save, whatever file it named
  // before.
  store.SetConfigFile(*path);
  return store.WriteConfig();
}

}  // namespace vesk::project
