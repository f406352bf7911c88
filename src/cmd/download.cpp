// control download <idx> --out FILE [--meta]: save one post's payload to a file.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "cmd/control_util.h"
#include "config/file_save.h"

namespace vesk::cmd {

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
  if (Status s = config::SaveFile(path, bytes, 0666, false); !s) log::Fatal(s.error().message());
  log::Infof("downloaded {} bytes to {}", bytes.size(), path);
}

}  // namespace vesk::cmd
