// The actions of the commands that only print a line (or nothing).
#include <cstdio>

#include "cmd/actions.h"
#include "cmd/cli_config.h"

namespace vesk::cmd {

void VersionAction(const Args&) { std::printf("vesk cli version %s", VERSION_string); }
void ConfigAction(const Args&) { std::printf("config called\n"); }
void StartAction(const Args&) {}
void RunnerAction(const Args&) { std::printf("runner called\n"); }
void UpdownAction(const Args&) { std::printf("TODO\n"); }

}  // namespace vesk::cmd
