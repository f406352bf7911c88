// A blackboard server run as a child process by a launcher, and watched: when
// it ends without having been asked to (its port taken, for one), the
// launcher ends too, with a fatal line, rather than going on against
// whatever else may listen there.
//
// Threads: one watching thread per child waits for it; Stop may be called
// from any one thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/process.h"

namespace vesk::cmd {

class ChildServer {
 public:
  // Starts `cmd`. A start that fails, and a later end that Stop did not ask
  // for, end the process with the fatal line `what` + ": " + the reason (the
  // reason alone when `what` is empty).
  static std::shared_ptr<ChildServer> Start(const process::Command& cmd, std::string what);

  // Asks the child to end (SIGTERM) and waits until it has. Idempotent.
  void Stop();

 private:
  ChildServer() = default;
  void Watch();

  std::unique_ptr<process::Process> proc_;
  std::string what_;
  std::mutex mu_;  // guards stopping_ and ended_
  std::condition_variable ended_cv_;
  bool stopping_ = false;
  bool ended_ = false;
};

}  // namespace vesk::cmd
