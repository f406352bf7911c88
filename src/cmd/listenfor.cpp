// control listenfor [tag ...]: wait for the first post that carries every tag
// given and print it in the generic rendering (with --json: its compact JSON).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/control_util.h"
#include "vornax/codec.h"

namespace vesk::cmd {

void ListenforAction(const Args& args) {
  log::Info("listening for tags: " + fmt::format("{}", fmt::join(args, ", ")));
  agent::VeskAgentPtr agt = ControlAgent();
  filter::PostChannelPtr ch = agt->ListenFor(args);
  // Hello records the length before it writes, so our own hello post is
  // among the posts examined.
  if (Status s = agt->Hello(); !s) log::Fatal(s.error().message());

  // The one polling thread; it ends with the process.
  std::thread([agt] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (Status s = agt->Fetch(); !s) {
        log::Fatal("unable to fetch new messages: " + s.error().message());
      }
    }
  }).detach();

  PostPtr post = ch->Receive();
  std::string line;
  if (auto rec = std::dynamic_pointer_cast<vornax::Post>(post)) {
    line = ControlJSON ? vornax::MarshalCompact(*rec) : GenericRendering(*rec);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vesk::cmd
