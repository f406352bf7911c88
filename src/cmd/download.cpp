// control download <idx> --out FILE [--meta]: save one post's payload to a file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "cmd/control_util.h"
#include "config/os_error.h"

namespace vesk::cmd {
namespace {

// Writes all of `bytes`, going on after short writes.
Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return config::OsError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Opens `path` emptied (or new, mode 0666 less the umask) and writes `bytes`.
Status WriteInPlace(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return config::OsError("open", path, errno);
  Status s = WriteAll(fd, bytes, path);
  ::close(fd);
  return s;
}

// Saves `bytes` as the file `path` so that the file never holds part of them:
// they are written to a new file beside it, which then replaces it. An
// existing file keeps its permission bits, a symbolic link its target; what is
// no regular file (a terminal, a pipe, /dev/null) is written in place, and so
// is a file in a folder where no new file may be made.
Status SaveFile(const std::string& path, std::string_view bytes) {
  if (path.empty()) return config::OsError("open", path, ENOENT);
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return config::OsError("open", path, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) return WriteInPlace(path, bytes);
  std::string target = path;
  if (exists) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = target.substr(dir.size());
  std::string part;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    part = fmt::format("{}.{}.part-{}-{}", dir, base, ::getpid(), attempt);
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    if (exists && (errno == EACCES || errno == EPERM || errno == EROFS))
      return WriteInPlace(path, bytes);
    return config::OsError("open", path, errno);
  }
  if (exists) ::fchmod(fd, st.st_mode & 07777);
  Status s = WriteAll(fd, bytes, path);
  if (::close(fd) != 0 && s) s = config::OsError("write", path, errno);
  if (s && ::rename(part.c_str(), target.c_str()) != 0) s = config::OsError("rename", path, errno);
  if (!s) ::unlink(part.c_str());
  return s;
}

}  // namespace

void DownloadAction(const Args& args) {
  if (args.empty()) log::Fatal("must provide index of message to download");
  Result<int64_t> idx = ParseDecimal(args[0]);
  if (!idx) log::Fatalf("invalid message index: {}: {}", args[0], idx.error().message());
  // Without a file to write to, fetching would only lose the payload.
  if (CLIGlobals().ControlOutfile.empty())
    log::Fatal("usage: vesk control download INDEX --out FILE [--meta]");

  Result<PostPtr> post = ControlAgent()->Read(*idx);
  if (!post) log::Fatal(post.error().message());
  auto rec = std::dynamic_pointer_cast<vornax::Post>(*post);
  log::Info("retrieving data: " + (rec ? rec->Data_.value_or("") : std::string()));

  const CLIConfig& cli = CLIGlobals();
  Result<Bytes> payload = cli.ControlMetaDownload ? (*post)->Metadata() : (*post)->Data();
  if (!payload) log::Fatal(payload.error().message());
  // The payload's own bytes go to the file: no copy is made of them.
  std::string_view bytes = *payload ? std::string_view(**payload) : std::string_view();

  // The file is touched only now that the payload is here: a failed read or
  // fetch leaves an existing file as it was.
  const std::string& path = cli.ControlOutfile;
  if (Status s = SaveFile(path, bytes); !s) log::Fatal(s.error().message());
  log::Infof("downloaded {} bytes to {}", bytes.size(), path);
}

}  // namespace vesk::cmd
