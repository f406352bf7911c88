// control listen: follow the blackboard, printing the console row of every
// post from index 0 on, each exactly once and in index order, until stopped;
// with --json, each post's compact JSON on a line of its own instead.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/control_util.h"
#include "config/config.h"
#include "server/terminal.h"
#include "vornax/codec.h"
#include "vornax/post.h"

namespace vesk::cmd {

void ListenAction(const Args&) {
  agent::VeskAgentPtr agt = ControlAgent();  // writes nothing
  int64_t cursor = -1;                       // the last index printed
  server::ConsoleTable table(STDOUT_FILENO, [] { return config::Globals().OutputWidth; });
  for (;;) {
    Result<int64_t> len = agt->Len();
    if (!len) log::Fatal(len.error().message());
    // Nothing beyond the last post printed (also when a restarted blackboard
    // is shorter than before): ask again later.
    if (*len <= cursor + 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    for (int64_t i = cursor + 1; i < *len; ++i) {
      Result<PostPtr> post = agt->Read(i);
      if (!post) log::Fatal(post.error().message());
      if (ControlJSON) {
        // One line per post, flushed at once for a reading pipe.
        auto rec = std::dynamic_pointer_cast<vornax::Post>(*post);
        std::string line = rec ? vornax::MarshalCompact(*rec) : "null";
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      } else {
        // The header before the first row, then the row and a line end, written
        // straight to standard output.
        table.Print(**post);
      }
      cursor = i;
    }
  }
}

}  // namespace vesk::cmd
