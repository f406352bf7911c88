// control listen: follow the blackboard, printing the console row of every
// post from index 0 on, each exactly once and in index order, until stopped;
// with --json, each post's compact JSON on a line of its own instead.
// It follows the server's event stream; against a server without one it
// polls the length every 250 ms and reads each new post.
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
#include "vornax/http_transporter.h"
#include "vornax/post.h"

namespace vesk::cmd {

namespace {

// One post on standard output: its console row, or with --json its compact
// JSON on a line of its own, flushed at once for a reading pipe.
void PrintPost(const vesk::Post& post, server::ConsoleTable& table) {
  if (!ControlJSON) return table.Print(post);
  auto* rec = dynamic_cast<const vornax::Post*>(&post);
  std::string line = rec ? vornax::MarshalCompact(*rec) : "null";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Prints posts from the event stream until the server turns out to offer
// none (then false). Each time before it follows the stream it asks the
// length, as polling does, so an unreachable server fails with the same
// fatal line; a stream that breaks (the server restarted) is followed again
// from the next index, 250 ms later.
bool FollowStream(agent::VeskAgent& agt, vornax::HTTPTransporter& bb, int64_t& cursor,
                  server::ConsoleTable& table) {
  for (bool again = false;; again = true) {
    if (again) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Result<int64_t> len = agt.Len();
    if (!len) log::Fatal(len.error().message());
    Result<bool> followed = bb.FollowEvents(cursor + 1, [&](const vornax::ServerEvent& e) {
      if (e.event == "gap") {
        // Posts gone from the ring: fail as reading the first of them does.
        Result<PostPtr> lost = agt.Read(cursor + 1);
        log::Fatal(lost ? "unable to read post " + std::to_string(cursor + 1)
                        : lost.error().message());
      }
      if (!e.event.empty()) return true;
      Result<int64_t> idx = ParseDecimal(e.id);
      if (!idx || *idx <= cursor) return true;
      vornax::Post post;
      if (Status s = vornax::UnmarshalPost(e.data, post); !s) log::Fatal(s.error().message());
      PrintPost(post, table);
      cursor = *idx;
      return true;
    });
    if (followed && !*followed) return false;
  }
}

}  // namespace

void ListenAction(const Args&) {
  agent::VeskAgentPtr agt = ControlAgent();  // writes nothing
  int64_t cursor = -1;                       // the last index printed
  server::ConsoleTable table(STDOUT_FILENO, [] { return config::Globals().OutputWidth; });
  auto* self = dynamic_cast<agent::veskAgent*>(agt.get());
  auto* http = self ? dynamic_cast<vornax::HTTPTransporter*>(self->Blackboard().get()) : nullptr;
  if (http && FollowStream(*agt, *http, cursor, table)) return;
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
      PrintPost(**post, table);
      cursor = i;
    }
  }
}

}  // namespace vesk::cmd
