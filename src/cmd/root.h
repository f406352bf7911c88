// The vesk command tree and the entry point of dispatch.
#pragma once

#include <memory>

#include "cmd/command.h"

namespace vesk::cmd {

// Builds the whole tree with its flags bound to CLIGlobals().
std::unique_ptr<Command> NewRootCommand();

// Start-up and one dispatch of the process arguments; returns the exit status.
int Execute(int argc, char** argv);

}  // namespace vesk::cmd
