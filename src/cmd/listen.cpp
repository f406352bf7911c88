// control listen: follow the blackboard, printing the console row of every
// post from index 0 on, each exactly once and in index order, until stopped;
// with --json, each post's compact JSON on a line of its own instead.
// It follows the server's event stream; against a server without one it
// polls the length every 250 ms and reads each new post.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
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

// The "oldest" member of a gap event's data, {"from":F,"oldest":O}; -1 when
// there is none.
int64_t GapOldest(std::string_view data) {
  constexpr std::string_view kKey = "\"oldest\":";
  size_t at = data.find(kKey);
  if (at == std::string_view::npos) return -1;
  std::string_view rest = data.substr(at + kKey.size());
  Result<int64_t> v = ParseDecimal(rest.substr(0, rest.find_first_not_of("0123456789")));
  return v ? *v : -1;
}

// Reads and prints the posts after the cursor up to `end` (excluded) one by
// one, as polling does: a post that cannot be read any more ends the process
// with its error.
void PrintUpTo(agent::VeskAgent& agt, int64_t end, int64_t& cursor, server::ConsoleTable& table) {
  for (int64_t i = cursor + 1; i < end; ++i) {
    Result<PostPtr> post = agt.Read(i);
    if (!post) log::Fatal(post.error().message());
    PrintPost(**post, table);
    cursor = i;
  }
}

// Prints posts from the event stream until the server turns out to offer
// none (then false). Each time before it follows the stream it asks the
// length, as polling does, so an unreachable server fails with the same
// fatal line; a stream that breaks (the server restarted) is followed again
// from the next index, 250 ms later. Posts the stream passes over (a gap: they
// left its ring, though a server that keeps history still serves them) are
// read one by one before the stream goes on.
bool FollowStream(agent::VeskAgent& agt, vornax::HTTPTransporter& bb, int64_t& cursor,
                  server::ConsoleTable& table) {
  for (bool again = false;; again = true) {
    if (again) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Result<int64_t> len = agt.Len();
    if (!len) log::Fatal(len.error().message());
    Result<bool> followed = bb.FollowEvents(cursor + 1, [&](const vornax::ServerEvent& e) {
      if (e.event == "gap") {
        // At least the first missing post is read, so a gap that says nothing
        // usable still ends with that post's own error.
        PrintUpTo(agt, std::max(GapOldest(e.data), cursor + 2), cursor, table);
        return true;
      }
      if (!e.event.empty()) return true;
      Result<int64_t> idx = ParseDecimal(e.id);
      if (!idx || *idx <= cursor) return true;
      PrintUpTo(agt, *idx, cursor, table);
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
