// control download <idx> --out FILE [--meta]: save one post's payload to a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "cmd/control_util.h"
#include "config/os_error.h"

namespace vesk::cmd {
namespace {

// Writes all of `bytes`, going on after short writes.
Status WriteAll(int fd, const std::string& bytes, const std::string& path) {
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
  const std::string bytes = payload->value_or("");

  // The file is touched only now that the payload is here: a failed read or
  // fetch leaves an existing file as it was.
  const std::string& path = cli.ControlOutfile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) log::Fatal(config::OsError("open", path, errno).message());
  if (Status s = WriteAll(fd, bytes, path); !s) log::Fatal(s.error().message());
  ::close(fd);
  log::Infof("downloaded {} bytes to {}", bytes.size(), path);
}

}  // namespace vesk::cmd
