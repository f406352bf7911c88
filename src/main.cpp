// vesk: one executable for multi-agent systems that talk through a blackboard.
#include "cmd/root.h"

int main(int argc, char** argv) { return vesk::cmd::Execute(argc, argv); }
