#include "config/file_save.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/os_error.h"

namespace vesk::config {
namespace {

// Ignores SIGXFSZ while it lives: past a file-size limit, write fails with
// EFBIG instead of the signal ending the process half-way.
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_);
  }
  ~IgnoreFileSizeSignal() { ::sigaction(SIGXFSZ, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Writes all of `bytes` at the descriptor's position; 0 or the errno.
int WriteAll(int fd, std::string_view bytes) {
  IgnoreFileSizeSignal guard;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

bool IsSuperuser() { return ::geteuid() == 0; }

// Whether the process may write the file `st` describes at `path`. The
// superuser may write anything, so the file's own bits decide for it.
bool MayWrite(const std::string& path, const struct stat& st) {
  if (IsSuperuser()) return (st.st_mode & 0222) != 0;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// Whether the process may make a new file in folder `dir`, by the same rule.
bool MayMakeFileIn(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (IsSuperuser()) return (st.st_mode & 0222) != 0;
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Rewrites the file in place: the bytes from its start, then the file cut to
// their length, so that it is never empty on the way.
Status WriteInPlace(const std::string& target, const std::string& shown, std::string_view bytes,
                    bool regular, bool sync) {
  // Read and write for what is no regular file, so that opening a pipe does
  // not wait for a reader.
  int flags = O_CLOEXEC | (regular ? O_WRONLY : O_RDWR | O_CREAT | O_TRUNC);
  int fd = ::open(target.c_str(), flags, 0666);
  if (fd < 0) return OsError("open", shown, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    return OsError(op, shown, err);
  };
  if (int err = WriteAll(fd, bytes)) return fail("write", err);
  if (regular && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    return fail("truncate", errno);
  if (sync && regular && ::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) return OsError("close", shown, errno);
  return Ok();
}

enum class Atomic { kDone, kNotSafe };

// Writes a new file beside `target` and renames it over it. kNotSafe when the
// new file could not take the old one's owner: nothing has changed then.
Result<Atomic> ReplaceAtomically(const std::string& target, const std::string& shown,
                                 std::string_view bytes, const struct stat* old, mode_t new_mode,
                                 bool sync) {
  const std::string dir = FolderOf(target);
  std::string base = target.substr(target.rfind('/') + 1);
  std::string temp = (dir == "/" ? "/" : dir + "/") + "." + base + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return OsError("open", shown, errno);
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return OsError(op, shown, err);
  };
  mode_t mode = 0;
  if (old) {
    mode = old->st_mode & 07777;
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return fail("open", errno);
    if ((mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
        ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return Atomic::kNotSafe;
    }
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = new_mode & ~mask;
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd, bytes)) return fail("write", err);
  if (sync && ::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  if (sync) {
    // The rename itself lasts once the folder is flushed too.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
  }
  return Atomic::kDone;
}

}  // namespace

Status SaveFile(const std::string& path, std::string_view bytes, mode_t new_mode, bool sync) {
  if (path.empty()) return OsError("open", path, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return OsError("open", path, errno);
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // A link to a file yet to be made: make the file it names.
      std::string to(4096, '\0');
      ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
      if (n > 0) {
        to.resize(static_cast<size_t>(n));
        target = to[0] == '/' ? to : FolderOf(path) + "/" + to;
      }
    }
    Result<Atomic> done = ReplaceAtomically(target, path, bytes, nullptr, new_mode, sync);
    if (!done) return done.error();
    return Ok();
  }
  if (S_ISDIR(st.st_mode)) return OsError("open", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return WriteInPlace(path, path, bytes, false, sync);
  if (!MayWrite(path, st)) return OsError("open", path, EACCES);
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  if (st.st_nlink == 1 && MayMakeFileIn(FolderOf(target))) {
    Result<Atomic> done = ReplaceAtomically(target, path, bytes, &st, new_mode, sync);
    if (!done) return done.error();
    if (*done == Atomic::kDone) return Ok();
  }
  return WriteInPlace(target, path, bytes, true, sync);
}

}  // namespace vesk::config
